/** The illustrated folder button: a dark back, three paper cards and a frosted flap.
 *  Hovering raises the cards; the open state lifts them out of the folder. */
export function FolderArt({ open, onClick, label }: { open: boolean; onClick: () => void; label: string }) {
  return (
    <button type="button" className={"folder-art" + (open ? " open" : "")} aria-label={label} onClick={onClick}>
      <svg viewBox="0 0 321 270" aria-hidden="true">
        <path className="folder-back" d="M20 40a16 16 0 0116-16h80l20 20h149a16 16 0 0116 16v170a16 16 0 01-16 16H36a16 16 0 01-16-16z" />
        {[0, 1, 2].map((i) => (
          <g key={i} className={"folder-card card-" + i}>
            <rect x={60 + i * 14} y={60 - i * 6} width={190} height={150} rx={10} />
            <path d={`M${84 + i * 14} ${92 - i * 6}h120M${84 + i * 14} ${112 - i * 6}h90M${84 + i * 14} ${132 - i * 6}h110`} />
          </g>
        ))}
        <path className="folder-flap" d="M20 110a16 16 0 0116-16h249a16 16 0 0116 16v110a16 16 0 01-16 16H36a16 16 0 01-16-16z" />
      </svg>
    </button>
  );
}
