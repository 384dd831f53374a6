// Line icons of the panel's rows, in the shared drawing style.

function Line({ d, size = 16 }: { d: string; size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={2} strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      <path d={d} />
    </svg>
  );
}

export const FolderIcon = () => <Line d="M3 7a2 2 0 012-2h4l2 2h8a2 2 0 012 2v8a2 2 0 01-2 2H5a2 2 0 01-2-2z" />;
export const PersonIcon = () => <Line d="M12 12a4 4 0 100-8 4 4 0 000 8zM4 21a8 8 0 0116 0" />;
export const RefreshIcon = () => <Line d="M20 11a8 8 0 10-2.3 5.7M20 4v7h-7" size={15} />;
export const MicIcon = () => <Line d="M12 3a3 3 0 00-3 3v6a3 3 0 006 0V6a3 3 0 00-3-3zM5 11a7 7 0 0014 0M12 18v3" />;
export const ScreenIcon = () => <Line d="M3 5h18v11H3zM8 20h8M12 16v4" />;
export const WaveIcon = () => <Line d="M4 12h2M8 8v8M12 5v14M16 8v8M20 12h-2" />;
export const VoiceIcon = () => <Line d="M12 3a3 3 0 00-3 3v5a3 3 0 006 0V6a3 3 0 00-3-3zM8 21h8" />;
export const KeyIcon = () => <Line d="M4 7h16v10H4zM7 10h1M11 10h1M15 10h2M8 14h8" />;
export const GlobeIcon = () => <Line d="M12 3a9 9 0 100 18 9 9 0 000-18zM3 12h18M12 3c3 3.5 3 14.5 0 18M12 3c-3 3.5-3 14.5 0 18" />;
export const InfoIcon = () => <Line d="M12 3a9 9 0 100 18 9 9 0 000-18zM12 11v5M12 8h.01" />;
export const BugIcon = () => <Line d="M9 9h6v8a3 3 0 01-6 0zM12 9V6M5 13h4M15 13h4M6 8l3 2M18 8l-3 2" />;
export const EraseIcon = () => <Line d="M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13" />;
export const NoteIcon = () => <Line d="M6 3h9l3 3v15H6zM9 10h6M9 14h6" />;
export const MailIcon = () => <Line d="M3 6h18v12H3zM3 7l9 6 9-6" />;
export const CheckIcon = () => <Line d="M5 12.5l4.5 4.5L19 7" size={14} />;
export const ArrowLeftIcon = () => <Line d="M19 12H5M11 6l-6 6 6 6" size={14} />;
export const CalendarIcon = () => <Line d="M4 6h16v14H4zM4 10h16M9 3v4M15 3v4" />;
export const GitHubMark = () => (
  <svg width={16} height={16} viewBox="0 0 16 16" fill="currentColor" aria-hidden="true">
    <path d="M8 0a8 8 0 00-2.53 15.59c.4.07.55-.17.55-.38v-1.34c-2.23.48-2.7-1.07-2.7-1.07-.36-.92-.89-1.17-.89-1.17-.73-.5.06-.49.06-.49.8.06 1.23.83 1.23.83.72 1.22 1.87.87 2.33.66.07-.52.28-.87.5-1.07-1.78-.2-3.65-.89-3.65-3.95 0-.87.31-1.59.82-2.15-.08-.2-.36-1.02.08-2.12 0 0 .67-.22 2.2.82a7.6 7.6 0 014 0c1.53-1.04 2.2-.82 2.2-.82.44 1.1.16 1.92.08 2.12.51.56.82 1.28.82 2.15 0 3.07-1.87 3.75-3.66 3.95.29.25.54.73.54 1.48v2.2c0 .21.15.46.55.38A8 8 0 008 0z" />
  </svg>
);
