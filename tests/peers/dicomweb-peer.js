// A DICOMweb client against the server, as viewers read it: dicomweb-client
// over xhr2, with the REST session as a cookie.
//
//   node dicomweb-peer.js <port> <session> <expect.json> <storage folder>
//
// Runs the searches, metadata, frame, bulk-data and rendered retrievals of
// the objects dicomweb_fixtures.py wrote, compares the metadata with
// DCMTK's dcm2json of the stored files, and prints "OK <check>" or
// "FAIL <check>: <why>" per check. Exits 1 when any check failed.
// Never part of the product.
'use strict';

const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');

const XHR = require('xhr2');
delete XHR.prototype._restrictedHeaders.cookie;
global.XMLHttpRequest = XHR;
const { api } = require('dicomweb-client');

const [port, session, expectFile, storage] = process.argv.slice(2);
const expect = JSON.parse(fs.readFileSync(expectFile, 'utf8'));
const url = `http://127.0.0.1:${port}/rest/json/pacs/rs`;
const cookie = `zevodaduvadu=${session}`;
const client = new api.DICOMwebClient({ url, headers: { Cookie: cookie } });

let failures = 0;
function check(name, ok, why) {
  if (ok) {
    console.log(`OK ${name}`);
  } else {
    failures += 1;
    console.log(`FAIL ${name}: ${why}`);
  }
}

function hex(buffer) {
  return Buffer.from(buffer).toString('hex');
}

// dcm2json of every stored file, by SOP Instance UID.
function storedObjects() {
  const files = [];
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (entry.name.endsWith('.dcm') && !/\/(DELETE|FASTSTORE)\//.test(full) && fs.statSync(full).size > 0) {
        files.push(full);
      }
    }
  };
  walk(storage);
  const objects = {};
  for (const file of files) {
    let json;
    try {
      json = JSON.parse(execFileSync('dcm2json', [file], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }));
    } catch (error) {
      continue;  // dcm2json writes no compressed pixel data: native objects only
    }
    const sop = json['00080018'].Value[0];
    objects[sop] = json;
  }
  return objects;
}

function sameValue(a, b) {
  if (typeof a === 'number' || typeof b === 'number') return Number(a) === Number(b);
  if (typeof a === 'string' && typeof b === 'string') return a.replace(/[ \0]+$/, '') === b.replace(/[ \0]+$/, '');
  if (a === null || b === null) return a === b;
  if (Array.isArray(a) || Array.isArray(b)) {
    return Array.isArray(a) && Array.isArray(b) && a.length === b.length && a.every((x, i) => sameValue(x, b[i]));
  }
  if (typeof a === 'object' && typeof b === 'object') return compareObjects(a, b, false).length === 0;
  return a === b;
}

// Differences between our object and dcm2json's, attribute by attribute.
// `subset`: only the attributes of ours are compared (search answers).
function compareObjects(ours, reference, subset, metadata) {
  const differences = [];
  const tags = new Set([...Object.keys(ours), ...(subset ? [] : Object.keys(reference))]);
  for (const tag of tags) {
    if (tag.startsWith('0002')) continue;
    const a = ours[tag];
    const b = reference[tag];
    if (subset && b === undefined) continue;
    if (a === undefined || b === undefined) {
      differences.push(`${tag} only in ${a === undefined ? 'dcm2json' : 'ours'}`);
      continue;
    }
    if (a.vr !== b.vr) {
      differences.push(`${tag} vr ${a.vr} != ${b.vr}`);
      continue;
    }
    if (b.InlineBinary !== undefined) {
      if (metadata ? a.BulkDataURI === undefined : a.InlineBinary !== b.InlineBinary) {
        differences.push(`${tag} binary ${JSON.stringify(a)}`);
      }
      continue;
    }
    if (a.vr === 'SQ') {
      const items = a.Value || [];
      const refItems = b.Value || [];
      if (items.length !== refItems.length) {
        differences.push(`${tag} items ${items.length} != ${refItems.length}`);
        continue;
      }
      items.forEach((item, i) => {
        for (const d of compareObjects(item, refItems[i], subset, metadata)) differences.push(`${tag}>${d}`);
      });
      continue;
    }
    if (!sameValue(a.Value === undefined ? [] : a.Value, b.Value === undefined ? [] : b.Value)) {
      differences.push(`${tag} ${JSON.stringify(a.Value)} != ${JSON.stringify(b.Value)}`);
    }
  }
  return differences;
}

async function contentType(relative) {
  const answer = await fetch(`${url}/${relative}`, { headers: { Cookie: cookie } });
  await answer.arrayBuffer();
  return answer.headers.get('content-type');
}

async function main() {
  const stored = storedObjects();
  const study = expect.study;

  const all = await client.searchForStudies();
  check('studies without keys', all.length === 2, `${all.length} studies`);
  for (const answer of all) {
    const uid = answer['0020000D'].Value[0];
    // The study row holds the values of the first object stored of it.
    const reference = stored[uid === study ? expect.ct.sop : expect.other.sop];
    const differences = reference ? compareObjects(answer, reference, true, false) : ['no stored object'];
    check(`study ${uid} equals dcm2json`, differences.length === 0, differences.join('; '));
  }
  const searches = [
    ['PatientName DOE', { PatientName: 'DOE' }, 1],
    ['StudyDate range', { StudyDate: '20240101-20240131' }, 1],
    ['limit', { limit: 1 }, 1],
    ['offset', { offset: 1 }, 1],
  ];
  for (const [name, queryParams, count] of searches) {
    const found = await client.searchForStudies({ queryParams });
    check(`studies ${name}`, found.length === count, `${found.length} studies`);
  }
  const included = await client.searchForStudies({ queryParams: { PatientName: 'DOE', includefield: '00100030' } });
  check('includefield', included.length === 1 && included[0]['00100030'] &&
        sameValue(included[0]['00100030'].Value, ['19700101']), JSON.stringify(included[0] || {}));
  check('search content type', (await contentType('studies')) === 'application/dicom+json',
        await contentType('studies'));

  const series = await client.searchForSeries({ studyInstanceUID: study });
  check('series of the study', series.length === 5, `${series.length} series`);
  // Keys by keyword at the series and instance level.
  const modalities = series.map((s) => (s['00080060'] && s['00080060'].Value ? s['00080060'].Value[0] : ''));
  for (const modality of new Set(modalities.filter((m) => m !== ''))) {
    const found = await client.searchForSeries({ studyInstanceUID: study, queryParams: { Modality: modality } });
    check(`series by Modality ${modality}`, found.length === modalities.filter((m) => m === modality).length,
          `${found.length} series`);
  }
  const one = await client.searchForInstances({ studyInstanceUID: study, queryParams: { SOPInstanceUID: expect.multi.sop } });
  check('instances by SOPInstanceUID', one.length === 1 && one[0]['00080018'].Value[0] === expect.multi.sop,
        `${one.length} instances`);
  for (const s of series) {
    const seriesUID = s['0020000E'].Value[0];
    const instances = await client.searchForInstances({ studyInstanceUID: study, seriesInstanceUID: seriesUID });
    check(`instances of ${seriesUID}`, instances.length === 1, `${instances.length} instances`);
    const metadata = await client.retrieveSeriesMetadata({ studyInstanceUID: study, seriesInstanceUID: seriesUID });
    check(`metadata of ${seriesUID}`, metadata.length === 1, `${metadata.length} objects`);
    for (const object of metadata) {
      const sop = object['00080018'].Value[0];
      if (!stored[sop]) continue;
      const differences = compareObjects(object, stored[sop], false, true);
      check(`metadata ${sop} equals dcm2json`, differences.length === 0, differences.join('; '));
    }
  }
  check('metadata content type',
        (await contentType(`studies/${study}/series/${expect.multi.series}/metadata`)) === 'application/dicom+json',
        await contentType(`studies/${study}/series/${expect.multi.series}/metadata`));

  for (const n of [1, 2, 10]) {
    const frames = await client.retrieveInstanceFrames({
      studyInstanceUID: study, seriesInstanceUID: expect.multi.series, sopInstanceUID: expect.multi.sop,
      frameNumbers: [n],
    });
    const frame = frames[0];
    check(`frame ${n}`, frames.length === 1 && hex(frame) === expect.multi.frames[String(n)] &&
          frame.contentType === 'application/octet-stream' && frame.transferSyntaxUID === '1.2.840.10008.1.2.1',
          `${frames.length} parts, ${frame && frame.contentType} ${frame && frame.transferSyntaxUID}`);
  }
  // Several frames in one request: one part each, in the order asked.
  const listed = await client.retrieveInstanceFrames({
    studyInstanceUID: study, seriesInstanceUID: expect.multi.series, sopInstanceUID: expect.multi.sop,
    frameNumbers: [10, 2],
  });
  check('frames 10,2', listed.length === 2 && hex(listed[0]) === expect.multi.frames['10'] &&
        hex(listed[1]) === expect.multi.frames['2'], `${listed.length} parts`);
  const video = await client.retrieveInstanceFrames({
    studyInstanceUID: study, seriesInstanceUID: expect.video.series, sopInstanceUID: expect.video.sop,
    frameNumbers: [1],
  });
  check('video frame 1', hex(video[0]) === expect.video.frame1 &&
        video[0].transferSyntaxUID === '1.2.840.10008.1.2.4.102',
        `${video[0] && video[0].transferSyntaxUID} ${hex(video[0] || [])}`);

  const metadataUrl = `${url}/studies/${study}/series/${expect.mixed.series}/metadata`;
  const mixed = await client.retrieveSeriesMetadata({ studyInstanceUID: study, seriesInstanceUID: expect.mixed.series });
  for (const [tag, bytes] of [['00091010', expect.mixed.un], ['7FE00010', expect.mixed.pixel]]) {
    const uri = mixed[0][tag] && mixed[0][tag].BulkDataURI;
    check(`BulkDataURI ${tag}`, typeof uri === 'string', JSON.stringify(mixed[0][tag]));
    if (typeof uri !== 'string') continue;
    for (const [how, address] of [['metadata URL', new URL(uri, metadataUrl).href],
      ['study URL', `${url}/studies/${study}/${uri}`]]) {
      const value = await client.retrieveBulkData({ BulkDataURI: address });
      const buffer = Array.isArray(value) ? value[0] : value;
      check(`bulk data ${tag} by ${how}`, hex(buffer) === bytes, hex(buffer));
    }
  }

  const pdf = await client.retrieveInstanceRendered({
    studyInstanceUID: study, seriesInstanceUID: expect.pdf.series, sopInstanceUID: expect.pdf.sop,
  });
  const document = Array.isArray(pdf) ? pdf[0] : pdf;
  check('rendered PDF', hex(document) === expect.pdf.bytes, `${Buffer.from(document).length} bytes`);
}

main().then(
  () => process.exit(failures === 0 ? 0 : 1),
  (error) => {
    console.log(`FAIL exception: ${error && (error.stack || error)} ${error && error.status}`);
    process.exit(1);
  },
);
