import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { TaskList, type TaskItem } from "./TaskList";
import { DropdownPicker } from "./DropdownPicker";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;
beforeEach(() => {
  vi.useFakeTimers();
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  vi.useRealTimers();
});

const render = (ui: React.ReactNode) => act(() => root.render(ui));
const labels = () => [...host.querySelectorAll(".task-label")].map((e) => e.textContent);
const box = (label: string) => [...host.querySelectorAll<HTMLButtonElement>("[role=checkbox]")].find((b) => b.textContent?.includes(label))!;

describe("task list", () => {
  const tasks: TaskItem[] = [
    { id: "a", label: "Done already", done: true },
    { id: "b", label: "Open one", done: false },
  ];

  it("shows a task that arrives done last and ticked, without running a phase", () => {
    render(<TaskList tasks={tasks} onChange={() => {}} />);
    expect(labels()).toEqual(["Open one", "Done already"]);
    expect(box("Done already").getAttribute("aria-checked")).toBe("true");
    expect(box("Done already").className).toContain("phase-settled");
  });

  it("tells of a tick only when its phases end", () => {
    const onChange = vi.fn();
    render(<TaskList tasks={tasks} onChange={onChange} />);
    act(() => box("Open one").click());
    expect(box("Open one").getAttribute("aria-checked")).toBe("true");
    act(() => vi.advanceTimersByTime(900));
    expect(onChange).not.toHaveBeenCalled();
    act(() => vi.advanceTimersByTime(100));
    expect(onChange).toHaveBeenCalledWith("b", true);
    expect(host.querySelector("[aria-live]")?.textContent).toBe("Open one completed");
  });

  it("two quick presses end in the state of the last and tell nothing that did not change", () => {
    const onChange = vi.fn();
    render(<TaskList tasks={tasks} onChange={onChange} />);
    act(() => box("Open one").click());
    act(() => vi.advanceTimersByTime(200));
    act(() => box("Open one").click());
    act(() => vi.advanceTimersByTime(2000));
    expect(box("Open one").getAttribute("aria-checked")).toBe("false");
    expect(onChange).not.toHaveBeenCalled();
  });

  it("reopening a done task tells the list it is open again", () => {
    const onChange = vi.fn();
    render(<TaskList tasks={tasks} onChange={onChange} />);
    act(() => box("Done already").click());
    act(() => vi.advanceTimersByTime(700));
    expect(onChange).toHaveBeenCalledWith("a", false);
  });
});

describe("dropdown picker", () => {
  const options = [{ value: "x", label: "Ex" }, { value: "y", label: "Why", hint: "the second" }];
  const trigger = () => host.querySelector<HTMLButtonElement>(".picker-trigger")!;
  const key = (el: Element, k: string) => act(() => void el.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true })));
  const highlighted = () => host.querySelector(".picker-option.hi")?.textContent;

  it("shows the placeholder for an unknown value and opens on the first option", () => {
    render(<DropdownPicker label="Project" value="zz" options={options} onChange={() => {}} placeholder="Pick one" />);
    expect(trigger().textContent).toBe("Pick one");
    key(trigger(), "ArrowDown");
    expect(highlighted()).toBe("Ex");
  });

  it("stops at the last option and chooses with Enter, giving the focus back", () => {
    const onChange = vi.fn();
    render(<DropdownPicker label="Project" value="x" options={options} onChange={onChange} placeholder="Pick one" />);
    act(() => trigger().click());
    const list = host.querySelector("[role=listbox]")!;
    key(list, "ArrowDown");
    key(list, "ArrowDown");
    expect(highlighted()).toContain("Why");
    key(list, "Enter");
    expect(onChange).toHaveBeenCalledWith("y");
    expect(host.querySelector("[role=listbox]")).toBeNull();
    expect(document.activeElement).toBe(trigger());
  });
});
