import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { quorvelinAssets } from "./tools/assets-plugin.mjs";

// Build settings: the service's website origin (payment QR images) and
// whether this is a debug build (shows sign-in codes a test service returns).
const websiteOrigin = process.env.QV_WEBSITE_ORIGIN ?? "https://127.0.0.9:9";
const debugBuild = process.env.QV_DEBUG_BUILD === "1";

// One script and one style sheet, no code splitting: the shell embeds
// exactly the files the document names.
export default defineConfig({
  plugins: [react(), tailwindcss(), quorvelinAssets({ imageOrigin: websiteOrigin })],
  base: "/",
  define: {
    __QV_DEBUG_BUILD__: JSON.stringify(debugBuild),
    __QV_WEBSITE_ORIGIN__: JSON.stringify(websiteOrigin),
  },
  build: {
    outDir: process.env.QV_WEB_UI_OUT ?? "dist",
    emptyOutDir: true,
    assetsDir: "assets",
    cssCodeSplit: false,
    modulePreload: false,
    chunkSizeWarningLimit: 2048,
    rollupOptions: {
      output: {
        codeSplitting: false,
        entryFileNames: "assets/index-[hash:8].js",
        assetFileNames: "assets/index-[hash:8][extname]",
      },
    },
  },
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    environment: "node",
  },
});
