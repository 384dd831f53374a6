// Line icons: a 24-unit view box, no fill, a 2-unit stroke in the text colour.
import type { ReactNode } from "react";

function Icon({ size, children, width = 2, className }: { size: number; children: ReactNode; width?: number; className?: string }) {
  return (
    <svg
      className={className}
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={width}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
    >
      {children}
    </svg>
  );
}

/** The icon of a timeline kind: commit, bookmark, speech bubble, page, or a small circle. */
export function KindIcon({ kind, size = 16 }: { kind: string; size?: number }) {
  if (kind === "commit")
    return (
      <Icon size={size}>
        <circle cx="12" cy="12" r="4" />
        <path d="M12 2v6M12 16v6" />
      </Icon>
    );
  if (kind === "note" || kind === "resume")
    return (
      <Icon size={size}>
        <path d="M6 3h12v18l-6-4-6 4z" />
      </Icon>
    );
  if (kind === "call" || kind === "said")
    return (
      <Icon size={size}>
        <path d="M4 5h16v11H9l-5 4z" />
      </Icon>
    );
  if (kind === "edit" || kind === "file")
    return (
      <Icon size={size}>
        <path d="M6 2h8l5 5v15H6z" />
        <path d="M14 2v5h5" />
      </Icon>
    );
  return (
    <Icon size={size}>
      <circle cx="12" cy="12" r="3" />
    </Icon>
  );
}

export const ChevronIcon = () => (
  <Icon size={14} className="chevron">
    <path d="M9 6l6 6-6 6" />
  </Icon>
);
export const GearIcon = () => (
  <Icon size={17}>
    <circle cx="12" cy="12" r="3" />
    <path d="M12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9l2.1 2.1M17 17l2.1 2.1M4.9 19.1L7 17M17 7l2.1-2.1" />
  </Icon>
);
export const BackIcon = () => (
  <Icon size={17}>
    <path d="M15 6l-6 6 6 6" />
  </Icon>
);
export const PlusIcon = () => (
  <Icon size={16}>
    <path d="M12 5v14M5 12h14" />
  </Icon>
);
export const CheckIcon = ({ size = 13, width = 3.2 }: { size?: number; width?: number }) => (
  <Icon size={size} width={width}>
    <path d="M5 12.5l4.5 4.5L19 7" />
  </Icon>
);
export const CrossIcon = ({ size = 13, width = 3.2 }: { size?: number; width?: number }) => (
  <Icon size={size} width={width}>
    <path d="M6 6l12 12M18 6L6 18" />
  </Icon>
);
export const MicIcon = () => (
  <Icon size={15}>
    <rect x="9" y="3" width="6" height="11" rx="3" />
    <path d="M5.5 11a6.5 6.5 0 0 0 13 0M12 17.5V21" />
  </Icon>
);
