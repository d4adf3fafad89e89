// Generates src/hl7/HL7DataDicTables.inc, the compiled rows of the HL7 2.5
// field and segment dictionaries.
//
//   cd tools/hl7dict && npm ci && node generate.mjs [items.tsv]
//
// Inputs:
// - the npm package hl7-dictionary (pinned by package-lock.json): names,
//   data types, lengths, repeat flags and tables of the 2.5 segments; CON,
//   which its 2.5 data lacks, from its 2.6 data;
// - the item file (default ../shared/data/hl7-v25-items.tsv from the
//   repository root): segment, position, item number and name of every field
//   of the 150 standard segments, joined with the package by segment and
//   position;
// - the two site segments ZDS and ZBE, written out below.
//
// The output is written only when every check passes; the counts are
// printed as the last line. Running it twice gives the same bytes.
import { createHash } from "node:crypto";
import { readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const require = createRequire(import.meta.url);
const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "..", "..");
const packageVersion = require("hl7-dictionary/package.json").version;
const definitions = require("hl7-dictionary").definitions;

const defaultItems = "../shared/data/hl7-v25-items.tsv";
const itemsArg = process.argv[2] ?? defaultItems;
const itemsPath = path.resolve(repo, itemsArg);
const outputPath = path.join(repo, "src", "hl7", "HL7DataDicTables.inc");

// The data types in the order of THL7DataType.
const dataTypes = [
  "XCN", "CE", "TS", "ID", "NM", "ST", "XAD", "SI", "XON", "DR", "IS", "PL", "DT", "SCV", "EI", "RI",
  "XTN", "CP", "HD", "CQ", "CCD", "CX", "CWE", "CNE", "ED", "FT", "XPN", "PLN", "TX", "TQ", "QIP", "ELD",
  "ERL", "JCC", "FC", "MO", "AUI", "RMC", "PTA", "DDI", "MOP", "DTN", "ICD", "VH", "VARIES", "MSG", "PT",
  "VID", "SPS", "MOC", "PRL", "EIP", "NDL", "RFR", "DLT", "DLN", "SPD", "PIP", "DLD", "VR", "SRT", "RCD",
  "LA2", "LA1", "NA", "SN", "DIN", "RPT", "TM", "PPN", "UVC", "OCD", "OSP", "QSC", "DTM", "RP",
];

// Site segments: the study of a report (ZDS) and a patient movement (ZBE).
// Rows: position, item, name, data type, length, repeating, table (-1 none).
const siteSegments = [
  ["ZDS", [[1, 50000, "Study Instance UID", "RP", 256, true, -1]]],
  ["ZBE", [
    [1, 49071, "Movement ID", "EI", 256, true, -1],
    [2, 49072, "Start Movement Date/Time", "TS", 26, false, -1],
    [3, 49073, "End Movement Date/Time", "TS", 26, false, -1],
    [4, 49074, "Movement Action ", "ID", 256, false, 4901],
    [5, 49183, "Historical Movement Indicator", "ID", 256, false, 136],
    [6, 49184, "Original trigger event code", "ID", 256, false, -1],
    [7, 49185, "Responsible Ward", "XON", 256, false, -1],
    [8, 49186, "Responsible Nursing Ward", "XON", 256, false, -1],
    [9, 49187, "Movement Scope", "CWE", 256, false, 4922],
  ]],
];

// Expected figures; the generator refuses to write when one differs.
const expected = { segments: 152, definitions: 2105, items: 1830, shared: 164 };

function range(a, b) {
  const out = [];
  for (let i = a; i <= b; i++) out.push(i);
  return out;
}

// Item lists of the segments the server builds or reads.
const expectedItems = {
  MSH: [...range(1, 17), 692, 693, 1317, 1598],
  MSA: [18, 10, ...range(20, 23)],
  ERR: [24, ...range(1812, 1822)],
  EVN: [...range(99, 103), 1278, 1534],
  PID: [...range(104, 130), ...range(739, 741), ...range(1535, 1542), 1840],
  PV1: [...range(131, 180), 1226, 1274],
  MRG: [...range(211, 214), ...range(1279, 1281)],
  ORC: [...range(215, 233), ...range(1310, 1314), 1473, 1641, 1642, 615, 1643, 1644],
  OBR: [237, 216, 217, ...range(238, 249), 226, ...range(250, 259), 221, ...range(260, 268),
    ...range(1028, 1034), 393, 1316, 1474, 1475, 1646, 1647],
  OBX: [...range(569, 584), 936, 1479, 1480],
  ZDS: [50000],
  ZBE: [...range(49071, 49074), ...range(49183, 49187)],
};

// Rows the server relies on: segment, position, item, name, type, length,
// repeating, table.
const tellingRows = [
  ["MSH", 1, 1, "Field Separator", "ST", 1, false, -1],
  ["MSH", 2, 2, "Encoding Characters", "ST", 4, false, -1],
  ["MSH", 9, 9, "Message Type", "MSG", 15, false, -1],
  ["MSH", 10, 10, "Message Control ID", "ST", 20, false, -1],
  ["MSA", 2, 10, "Message Control ID", "ST", 20, false, -1],
  ["MSH", 18, 692, "Character Set", "ID", 16, true, 211],
  ["MSA", 5, 22, "Delayed Acknowledgment Type", "ID", 0, false, -1],
  ["PID", 3, 106, "Patient Identifier List", "CX", 250, true, -1],
  ["OBX", 5, 573, "Observation Value", "VARIES", 99999, true, -1],
  ["ADD", 1, 66, "Addendum Continuation Pointer", "ST", 65536, false, -1],
  ...siteSegments.flatMap(([id, rows]) => rows.map((r) => [id, ...r])),
];

const failures = [];
function fail(text) {
  failures.push(text);
}

// Item file: segment, position, item, name (header line first).
let itemsText;
try {
  itemsText = readFileSync(itemsPath, "utf8");
} catch (e) {
  console.error(`generate.mjs: cannot read the item file ${itemsPath} (${e.code ?? e.message}); name it as the argument`);
  process.exit(1);
}
const itemsHash = createHash("sha256").update(itemsText).digest("hex");
const items = new Map(); // "PID-3" -> item number
const itemSegments = new Set();
for (const [index, line] of itemsText.split(/\r?\n/).entries()) {
  if (index === 0 || line === "") continue;
  const cols = line.split("\t");
  if (cols.length < 3 || !/^\d{5}$/.test(cols[2]) || !/^\d+$/.test(cols[1])) {
    fail(`item file line ${index + 1}: not "segment, position, five-digit item, name"`);
    continue;
  }
  const key = `${cols[0]}-${Number(cols[1])}`;
  if (items.has(key)) fail(`item file line ${index + 1}: ${key} listed twice`);
  items.set(key, Number(cols[2]));
  itemSegments.add(cols[0]);
}

function fieldsOf(id) {
  const own = definitions["2.5"].segments[id];
  if (own) return own.fields;
  if (id === "CON") return definitions["2.6"].segments.CON.fields;
  return undefined;
}

// Standard segments: those of the package's 2.5 data plus CON, in
// alphabetical order, then the site segments.
const standardIds = [...new Set([...Object.keys(definitions["2.5"].segments), "CON"])].sort();
const rows = []; // {segment, position, item, name, type, length, repeating, table}
for (const id of standardIds) {
  if (!itemSegments.has(id)) fail(`segment ${id}: no item numbers in the item file`);
  fieldsOf(id).forEach((f, i) => {
    const position = i + 1;
    const item = items.get(`${id}-${position}`);
    if (item === undefined) fail(`${id}-${position}: no item number in the item file`);
    rows.push({
      segment: id,
      position,
      item: item ?? 0,
      name: f.desc.replaceAll("'", "_"),
      type: f.datatype,
      length: f.len ?? 0,
      repeating: f.rep === 0,
      table: f.table ?? -1,
    });
  });
}
for (const key of items.keys()) {
  const [id, position] = key.split("-");
  const fields = fieldsOf(id);
  if (!fields || Number(position) > fields.length) fail(`${key}: in the item file but not in hl7-dictionary`);
}
for (const [id, siteRows] of siteSegments) {
  for (const [position, item, name, type, length, repeating, table] of siteRows) {
    rows.push({ segment: id, position, item, name, type, length, repeating, table });
  }
}

// Checks.
const segmentOrder = [];
for (const r of rows) if (segmentOrder.at(-1) !== r.segment) segmentOrder.push(r.segment);
const wantedOrder = [...[...itemSegments].sort(), "ZDS", "ZBE"];
if (segmentOrder.join(" ") !== wantedOrder.join(" ")) fail("segments are not the 150 in alphabetical order, then ZDS, ZBE");
if (new Set(segmentOrder).size !== segmentOrder.length) fail("a segment appears twice");

const bySegment = new Map();
for (const r of rows) {
  if (!bySegment.has(r.segment)) bySegment.set(r.segment, []);
  bySegment.get(r.segment).push(r);
}
for (const [id, list] of bySegment) {
  list.forEach((r, i) => {
    if (r.position !== i + 1) fail(`${id}: positions do not run from 1 without gaps`);
  });
}
for (const r of rows) {
  if (!dataTypes.includes(r.type)) fail(`${r.segment}-${r.position}: data type ${r.type} is not one of the 76`);
  if (!Number.isInteger(r.length) || !Number.isInteger(r.table)) fail(`${r.segment}-${r.position}: length or table is no integer`);
}
for (const [id, want] of Object.entries(expectedItems)) {
  const got = (bySegment.get(id) ?? []).map((r) => r.item);
  if (got.join(",") !== want.join(",")) fail(`${id}: items ${got.join(",")} differ from ${want.join(",")}`);
}
for (const [segment, position, item, name, type, length, repeating, table] of tellingRows) {
  const r = bySegment.get(segment)?.[position - 1];
  const want = { item, name, type, length, repeating, table };
  const got = r && { item: r.item, name: r.name, type: r.type, length: r.length, repeating: r.repeating, table: r.table };
  if (JSON.stringify(got) !== JSON.stringify(want)) fail(`${segment}-${position}: ${JSON.stringify(got)} is not ${JSON.stringify(want)}`);
}

const byItem = new Map();
for (const r of rows) {
  if (!byItem.has(r.item)) byItem.set(r.item, []);
  byItem.get(r.item).push(r);
}
let shared = 0;
const notes = [];
for (const [item, list] of [...byItem].sort((a, b) => a[0] - b[0])) {
  if (list.length < 2) continue;
  shared++;
  const where = list.map((r) => `${r.segment}-${r.position}`).join(", ");
  if (new Set(list.map((r) => r.type)).size > 1) {
    fail(`item ${item} (${where}): data types differ: ${list.map((r) => r.type).join(", ")}`);
  }
  for (const [what, key] of [["names", "name"], ["lengths", "length"], ["tables", "table"]]) {
    const values = [...new Set(list.map((r) => JSON.stringify(r[key])))];
    if (values.length > 1) notes.push(`item ${String(item).padStart(5, "0")} (${where}): ${what} differ: ${values.join(" / ")}`);
  }
}
const figures = { segments: segmentOrder.length, definitions: rows.length, items: byItem.size, shared };
for (const [key, value] of Object.entries(expected)) {
  if (figures[key] !== value) fail(`${key}: ${figures[key]}, expected ${value}`);
}

for (const note of notes) console.error(`note: ${note}`);
if (failures.length > 0) {
  for (const f of failures) console.error(`error: ${f}`);
  console.error(`generate.mjs: ${failures.length} check(s) failed; ${path.relative(repo, outputPath)} left unchanged`);
  process.exit(1);
}

// Output.
function cString(text) {
  let out = '"';
  for (const ch of Buffer.from(text, "utf8")) {
    if (ch === 0x22 || ch === 0x5c) out += "\\" + String.fromCharCode(ch);
    else if (ch >= 0x20 && ch < 0x7f) out += String.fromCharCode(ch);
    else out += "\\" + ch.toString(8).padStart(3, "0") + '""';
  }
  return out + '"';
}

const lines = [];
lines.push(
  `// Generated by tools/hl7dict/generate.mjs from hl7-dictionary ${packageVersion} (lib/2.5; CON from lib/2.6), ` +
    `hl7-v25-items.tsv (sha256 ${itemsHash}) and its own ZDS and ZBE rows. Do not edit.`,
);
lines.push("// Rows in the order of adding: segment, position, item, name, data type, maximum length,");
lines.push("// repeating, table (-1 none).");
for (const r of rows) {
  lines.push(
    `{"${r.segment}", ${r.position}, ${r.item}, ${cString(r.name)}, HL7DT_${r.type}, ${r.length}, ` +
      `${r.repeating}, ${r.table}},`,
  );
}
writeFileSync(outputPath, lines.join("\n") + "\n");
console.log(`segments ${figures.segments}, definitions ${figures.definitions}, items ${figures.items}, shared ${figures.shared}`);
