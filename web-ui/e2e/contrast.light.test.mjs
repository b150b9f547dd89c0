// Contrast of every text, from its pixels, in the light skin (contrast.sweep.mjs).
import { describe } from "node:test";
import { sweepSkin } from "./contrast.sweep.mjs";
import { useBrowser } from "./harness.mjs";

const session = useBrowser();

describe("contrast of every text on the home screens", () => sweepSkin(session, "light", "home"));
describe("contrast of every text in the settings and their dialogs", () => sweepSkin(session, "light", "settings"));
describe("contrast of every text on the account and sign-in screens", () => sweepSkin(session, "light", "account"));
