// The word mark and the square mark, served by the application at fixed paths; each has a
// dark twin for the dark appearance.
import { T } from "../bridge/texts";

export function AppLogo({ height = 16 }: { height?: number }) {
  return (
    <picture>
      <source srcSet="/logo-dark.png" media="(prefers-color-scheme: dark)" />
      <img src="/logo.png" alt={T.appName} height={height} style={{ height, width: "auto" }} />
    </picture>
  );
}

export function AppMark({ size = 26 }: { size?: number }) {
  return (
    <picture>
      <source srcSet="/mark-dark.png" media="(prefers-color-scheme: dark)" />
      <img src="/mark.png" alt="" width={size} height={size} />
    </picture>
  );
}
