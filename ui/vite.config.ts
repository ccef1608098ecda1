import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import { fileURLToPath } from "node:url";

// The program embeds ../dist (relative to config/, i.e. dist/ at the top of the repository).
const outDir = fileURLToPath(new URL("../dist", import.meta.url));

export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    outDir,
    emptyOutDir: true,
    // Every font stays a file of its own: the program serves exactly these files.
    assetsInlineLimit: 0,
    modulePreload: false,
    target: "es2022",
    sourcemap: false,
    reportCompressedSize: false,
  },
  test: {
    // Components need a document; files of plain rules say `@vitest-environment node` in their
    // first line and skip building one. Threads start faster than processes.
    environment: "jsdom",
    pool: "threads",
    include: ["src/**/*.test.{ts,tsx}"],
    restoreMocks: true,
    setupFiles: ["src/testing/setup.ts"],
    // Some tests follow the real poll intervals; a shared, loaded machine needs headroom.
    testTimeout: 30_000,
  },
});
