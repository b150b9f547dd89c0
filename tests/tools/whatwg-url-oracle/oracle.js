"use strict";
// Differential oracle: parses every input with the URL Standard's reference
// implementation and prints what the engine's parser must agree with.
// Input: a file with one JSON string per line. Output: one JSON line per
// input, null when the URL parser fails.
const fs = require("fs");
const { URL, basicURLParse, serializeHost, serializePath, serializeURL } = require("whatwg-url");

const lines = fs.readFileSync(process.argv[2], "utf8").split("\n").filter((l) => l.length > 0);
const out = [];
for (const line of lines) {
  const input = JSON.parse(line);
  const record = basicURLParse(input);
  if (record === null) {
    out.push("null");
    continue;
  }
  const pairs = [...new URL(input).searchParams];
  out.push(JSON.stringify({
    scheme: record.scheme,
    username: record.username,
    password: record.password,
    host: record.host === null ? null : serializeHost(record.host),
    port: record.port,
    opaque: typeof record.path === "string",
    pathname: serializePath(record),
    query: record.query,
    fragment: record.fragment,
    href: serializeURL(record),
    pairs,
  }));
}
process.stdout.write(out.join("\n") + "\n");
