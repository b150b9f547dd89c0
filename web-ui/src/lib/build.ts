// Build settings baked in by the bundler.
declare const __QV_DEBUG_BUILD__: boolean;
declare const __QV_WEBSITE_ORIGIN__: string;

// Sign-in codes a service returns are shown only in debug builds.
export const DEBUG_BUILD: boolean = typeof __QV_DEBUG_BUILD__ !== "undefined" && __QV_DEBUG_BUILD__;
export const WEBSITE_ORIGIN: string = typeof __QV_WEBSITE_ORIGIN__ !== "undefined" ? __QV_WEBSITE_ORIGIN__ : "";
