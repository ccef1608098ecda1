import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// Budgets of the page, run by `npm run bench` (outside ./test): timing needs a quiet machine.
export default defineConfig({
  plugins: [react()],
  test: {
    root: new URL("..", import.meta.url).pathname,
    environment: "jsdom",
    include: ["bench/**/*.bench.test.tsx"],
    setupFiles: ["src/testing/setup.ts"],
    pool: "forks",
    poolOptions: { forks: { execArgv: ["--expose-gc"], singleFork: true } },
    testTimeout: 600_000,
  },
});
