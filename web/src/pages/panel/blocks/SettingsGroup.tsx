import type { ReactNode } from "react";

export function SettingsGroup({ title, footer, children }: { title?: string; footer?: ReactNode; children: ReactNode }) {
  return (
    <section className="group">
      {title && <h3 className="group-title">{title}</h3>}
      <div className="group-box">{children}</div>
      {footer && <div className="group-foot">{footer}</div>}
    </section>
  );
}

export type TileColour =
  | "blue" | "yellow" | "teal" | "purple" | "gray" | "github" | "cyan" | "orange" | "indigo" | "red" | "green" | "clear";

export function IconTile({ colour, icon }: { colour: TileColour; icon: ReactNode }) {
  return <span className={"itile itile-" + colour} aria-hidden="true">{icon}</span>;
}
