// The shared page modules: one import for views.
export * from "./bridge";
export type { CommandArgs, PageEvent, ShellOperation } from "./commands.gen";
export * from "./shapes";
export * from "./store";
export * from "./talk";
export * from "./service";
export * from "./texts";
export * from "./shortcut";
export { invoke, listen, shell } from "./transport";
