// Contrast of every text, from its pixels, in the light skin (contrast.sweep.mjs).
import { describe } from "node:test";
import { sweepSkin } from "./contrast.sweep.mjs";

describe("contrast of every text, from its pixels", () => sweepSkin("light"));
