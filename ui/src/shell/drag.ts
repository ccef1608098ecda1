// Drag regions: a left press in an element marked "deep" moves the window, a double click toggles
// maximise. Presses on interactive elements without a drag attribute of their own do not drag.
import { appWindow } from "./window";

export const kDragAttribute = "data-nyra-drag-region";

const kInteractiveTags = new Set([
  "A",
  "BUTTON",
  "INPUT",
  "SELECT",
  "TEXTAREA",
  "LABEL",
  "SUMMARY",
]);
const kInteractiveRoles = new Set([
  "button",
  "link",
  "menuitem",
  "tab",
  "checkbox",
  "radio",
  "switch",
  "option",
]);

function isInteractive(element: Element): boolean {
  if (kInteractiveTags.has(element.tagName)) return true;
  const tabIndex = element.getAttribute("tabindex");
  if (tabIndex !== null && tabIndex.trim() !== "-1") return true;
  if (element instanceof HTMLElement && element.isContentEditable) return true;
  const editable = element.getAttribute("contenteditable");
  if (editable !== null && editable !== "false") return true;
  const role = element.getAttribute("role");
  return role !== null && kInteractiveRoles.has(role.trim().toLowerCase());
}

// Whether a press on `target` belongs to a drag region.
export function startsDrag(target: Element | null): boolean {
  let direct = true;
  for (let element = target; element; element = element.parentElement) {
    const mark = element.getAttribute(kDragAttribute);
    if (mark !== null) {
      if (mark === "false") return false;
      return mark === "deep" || direct;
    }
    if (isInteractive(element)) return false;
    direct = false;
  }
  return false;
}

export function handleDragPress(
  event: MouseEvent,
  actions: { drag: () => Promise<unknown>; toggle: () => Promise<unknown> } = {
    drag: appWindow.startDragging,
    toggle: appWindow.internalToggleMaximize,
  },
): Promise<unknown> | null {
  if (event.button !== 0) return null;
  if (!startsDrag(event.target instanceof Element ? event.target : null)) return null;
  event.preventDefault();
  return event.detail === 2 ? actions.toggle() : actions.drag();
}

// Installs the handler on the document; returns its removal.
export function installDragRegions(
  doc: Document = document,
  onError: (error: unknown) => void = () => {},
): () => void {
  const handler = (event: MouseEvent) => {
    handleDragPress(event)?.catch(onError);
  };
  doc.addEventListener("mousedown", handler);
  return () => doc.removeEventListener("mousedown", handler);
}
