import { afterEach } from "vitest";

// Files of plain rules run without a document (their first line asks for Node's environment):
// they load none of the page helpers.
if (typeof document !== "undefined") {
  await import("@testing-library/jest-dom/vitest");
  const { cleanup, configure } = await import("@testing-library/react");
  afterEach(cleanup);
  // Waits follow the page's real poll intervals; on a loaded machine one poll can come seconds
  // late, and the library's one-second default then fails a page that is right.
  configure({ asyncUtilTimeout: 10_000 });
}
