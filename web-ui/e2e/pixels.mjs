// Reading what the browser drew: a PNG screenshot decoded to RGBA pixels, and
// the contrast of each text against what is drawn behind it, measured from
// two screenshots of the same frame (one with every text drawn, one with every
// text made transparent), so translucent layers, gradients and opacity count
// as the eye sees them.
import { inflateSync } from "node:zlib";

// Decodes an 8-bit, non-interlaced RGB or RGBA PNG (what Chromium writes).
export function decodePng(buffer) {
  if (buffer.readUInt32BE(0) !== 0x89504e47) throw new Error("not a PNG");
  let at = 8;
  let width = 0;
  let height = 0;
  let channels = 0;
  const data = [];
  while (at < buffer.length) {
    const length = buffer.readUInt32BE(at);
    const type = buffer.toString("latin1", at + 4, at + 8);
    const body = buffer.subarray(at + 8, at + 8 + length);
    if (type === "IHDR") {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      const [depth, colour, , , interlace] = body.subarray(8, 13);
      channels = { 2: 3, 6: 4 }[colour];
      if (depth !== 8 || !channels || interlace !== 0) throw new Error(`unsupported PNG (depth ${depth}, colour ${colour}, interlace ${interlace})`);
    } else if (type === "IDAT") {
      data.push(body);
    } else if (type === "IEND") {
      break;
    }
    at += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const rgba = new Uint8Array(width * height * 4);
  const line = new Uint8Array(stride);
  const previous = new Uint8Array(stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const source = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let i = 0; i < stride; i++) {
      const left = i >= channels ? line[i - channels] : 0;
      const up = previous[i];
      const upLeft = i >= channels ? previous[i - channels] : 0;
      let predictor = 0;
      if (filter === 1) predictor = left;
      else if (filter === 2) predictor = up;
      else if (filter === 3) predictor = (left + up) >> 1;
      else if (filter === 4) {
        const p = left + up - upLeft;
        const [pa, pb, pc] = [Math.abs(p - left), Math.abs(p - up), Math.abs(p - upLeft)];
        predictor = pa <= pb && pa <= pc ? left : pb <= pc ? up : upLeft;
      }
      line[i] = (source[i] + predictor) & 0xff;
    }
    for (let x = 0; x < width; x++) {
      const o = (y * width + x) * 4;
      rgba[o] = line[x * channels];
      rgba[o + 1] = line[x * channels + 1];
      rgba[o + 2] = line[x * channels + 2];
      rgba[o + 3] = channels === 4 ? line[x * channels + 3] : 255;
    }
    previous.set(line);
  }
  return { width, height, rgba };
}

// WCAG relative luminance of an sRGB pixel.
function luminance(r, g, b) {
  const lin = (c) => ((c /= 255) <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

// The contrast of a text drawn in `boxes` (device pixels): each pixel the
// text changed, its colour with the text against its colour without; the
// figure is a high quantile of these, the glyphs' fully covered pixels (the
// edges' blended pixels are lower, and a stray pixel or two is not the text).
export function textContrast(withText, withoutText, boxes, quantile = 0.9) {
  const ratios = [];
  const a = withText.rgba;
  const b = withoutText.rgba;
  for (const box of boxes) {
    const x0 = Math.max(0, Math.floor(box.x));
    const y0 = Math.max(0, Math.floor(box.y));
    const x1 = Math.min(withText.width, Math.ceil(box.x + box.width));
    const y1 = Math.min(withText.height, Math.ceil(box.y + box.height));
    for (let y = y0; y < y1; y++) {
      for (let x = x0; x < x1; x++) {
        const o = (y * withText.width + x) * 4;
        if (Math.abs(a[o] - b[o]) + Math.abs(a[o + 1] - b[o + 1]) + Math.abs(a[o + 2] - b[o + 2]) < 12) continue;
        const la = luminance(a[o], a[o + 1], a[o + 2]);
        const lb = luminance(b[o], b[o + 1], b[o + 2]);
        ratios.push((Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05));
      }
    }
  }
  if (ratios.length === 0) return null;
  ratios.sort((p, q) => p - q);
  return { ratio: ratios[Math.min(ratios.length - 1, Math.floor(ratios.length * quantile))], pixels: ratios.length };
}
