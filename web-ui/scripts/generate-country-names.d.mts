// Types of the country-name generator, for the tests that check the table.
export declare const FIXED_WORDING: Record<string, string[]>;
export declare function codesByChineseName(): Map<string, string>;
export declare function countryTargets(name: string, byName: Map<string, string>): string[];
