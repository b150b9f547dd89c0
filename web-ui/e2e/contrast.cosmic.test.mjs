// Contrast of every text, from its pixels, in the cosmic skin (contrast.sweep.mjs).
import { describe } from "node:test";
import { sweepSkin } from "./contrast.sweep.mjs";
import { useBrowser } from "./harness.mjs";

const session = useBrowser();

describe("contrast of every text on the home screens", () => sweepSkin(session, "cosmic", "home"));
describe("contrast of every text in the settings and their dialogs", () => sweepSkin(session, "cosmic", "settings"));
describe("contrast of every text on the account and sign-in screens", () => sweepSkin(session, "cosmic", "account"));
