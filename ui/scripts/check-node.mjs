// Vite 6 and Vitest 3 need Node 20; Debian 12's own nodejs is 18 and fails in obscure ways.
import { existsSync } from "node:fs";

const [major] = process.versions.node.split(".").map(Number);
if (major < 20) {
  console.error(
    `ui: Node ${process.versions.node} is too old; the web build and its tests need Node 20 or newer.`,
  );
  process.exit(1);
}
if (!existsSync(new URL("../node_modules/.package-lock.json", import.meta.url))) {
  console.error("ui: ui/node_modules is missing. Run scripts/setup (it runs npm ci in ui/).");
  process.exit(1);
}
