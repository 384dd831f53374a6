import { useRef, useState, type KeyboardEvent } from "react";
import { DeleteButton } from "../shared";
import { ClippedText } from "../blocks/ClippedText";
import { IconTile } from "../blocks/SettingsGroup";
import { FolderIcon, RefreshIcon } from "../icons";
import { middleShorten, type SourceItem } from "../blocks/sourceRows";

export interface SourceActions {
  rename: (source: SourceItem, name: string) => void;
  refresh: (source: SourceItem) => void;
  remove: (source: SourceItem) => void;
}

/** The title as a button that turns into a rename field; Escape cancels and stays in the page. */
function RenameControl({ source, onRename }: { source: SourceItem; onRename: (name: string) => void }) {
  const [editing, setEditing] = useState(false);
  const cancelled = useRef(false);
  const start = () => {
    cancelled.current = false;
    setEditing(true);
  };
  const end = (value: string) => {
    setEditing(false);
    if (!cancelled.current) onRename(value.trim());
  };
  const key = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter") {
      e.preventDefault();
      e.currentTarget.blur();
    } else if (e.key === "Escape") {
      // The one field whose Escape must not hide the window.
      e.preventDefault();
      e.stopPropagation();
      cancelled.current = true;
      e.currentTarget.blur();
    }
  };
  if (!editing) {
    return (
      <button type="button" className="rename" title="Rename" onClick={start}>
        <ClippedText text={source.title} />
      </button>
    );
  }
  return (
    <input
      className="rename-field"
      aria-label="Rename"
      maxLength={80}
      defaultValue={source.title}
      autoFocus
      onFocus={(e) => e.currentTarget.select()}
      onKeyDown={key}
      onBlur={(e) => end(e.currentTarget.value)}
    />
  );
}

export function SourceRow({ source, actions }: { source: SourceItem; actions: SourceActions }) {
  return (
    <div className={"row row-hover" + (source.parent ? " inset" : "")}>
      <IconTile colour="blue" icon={<FolderIcon />} />
      <div className="row-main">
        <RenameControl source={source} onRename={(name) => actions.rename(source, name)} />
        <small className="row-line" title={source.detail}>{middleShorten(source.detail)}</small>
      </div>
      <div className="row-end">
        <small className="muted">{source.status}</small>
        <button
          type="button"
          className="icon-btn"
          aria-label={"Refresh " + source.title}
          title="Read this folder again for new, changed and deleted files"
          onClick={() => actions.refresh(source)}
        >
          <RefreshIcon />
        </button>
        <DeleteButton tone="acc" reveal label="Stop reading this folder" onConfirm={() => actions.remove(source)} />
      </div>
    </div>
  );
}
