// The shared components and the stylesheet of every page.
import "./theme.css";
import "./components.css";
export { MatrixOrb, type OrbState } from "./MatrixOrb";
export { DeleteButton, DELETED_HOLD_MS } from "./DeleteButton";
export { RollingNumber, rollingText } from "./RollingNumber";
export { KindIcon, ChevronIcon, GearIcon, BackIcon, PlusIcon, CheckIcon, CrossIcon, MicIcon } from "./icons";
export { AppLogo, AppMark } from "./brand";
export { motionPresets, reducedMotion, Rise, formatClock } from "./motion";
export { Toggle, SourceChip, EvidenceRow, Toast, useToast, Sheet, lastPart, type ToastValue } from "./small";
