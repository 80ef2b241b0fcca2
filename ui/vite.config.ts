import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import { fileURLToPath } from "node:url";

const here = fileURLToPath(new URL(".", import.meta.url));

// The page is served from the program's own scheme, so every asset is addressed relative to
// index.html. The command manifest lives with the C++ dispatch table one folder up.
export default defineConfig({
  root: here,
  base: "./",
  plugins: [react()],
  resolve: {
    alias: { "@manifest": fileURLToPath(new URL("../desktop/commands/manifest.json", import.meta.url)) },
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 2000,
  },
  server: { fs: { allow: [fileURLToPath(new URL("..", import.meta.url))] } },
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    environment: "node",
    restoreMocks: true,
  },
});
