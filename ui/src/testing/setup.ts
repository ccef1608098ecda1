import { afterEach } from "vitest";

// Files of plain rules run without a document (their first line asks for Node's environment):
// they load none of the page helpers.
if (typeof document !== "undefined") {
  await import("@testing-library/jest-dom/vitest");
  const { cleanup } = await import("@testing-library/react");
  afterEach(cleanup);
}
