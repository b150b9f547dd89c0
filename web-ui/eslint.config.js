// The page's linter: the rules of hooks, and effect and callback dependencies
// that are complete. Run by ctest (web_ui.lint); no rule is switched off inline.
import tsParser from "@typescript-eslint/parser";
import reactHooks from "eslint-plugin-react-hooks";

export default [
  {
    files: ["src/**/*.{ts,tsx}"],
    languageOptions: {
      parser: tsParser,
      parserOptions: { ecmaFeatures: { jsx: true } },
    },
    linterOptions: { reportUnusedDisableDirectives: "error" },
    plugins: { "react-hooks": reactHooks },
    rules: {
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
    },
  },
  {
    // Folders whose replies are typed: no \`any\` comes back. The bridge's edge
    // (invoke.ts) is the one place that still takes untyped data.
    files: ["src/app/connection/**/*.{ts,tsx}", "src/app/settings/**/*.{ts,tsx}", "src/bridge/**/*.{ts,tsx}"],
    ignores: ["src/bridge/invoke.ts"],
    rules: {
      "no-restricted-syntax": [
        "error",
        { selector: "TSAnyKeyword", message: "Type the data (src/bridge/replies.ts) or take it as unknown." },
      ],
    },
  },
];
