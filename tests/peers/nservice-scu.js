// Sends N-CREATE, N-SET, N-GET and N-ACTION requests over one association
// and prints one line per response: "RESULT <n> <status> <instance UID>
// <data set as JSON>". Arguments: host port calling-AE called-AE and the
// path of a JSON list of requests:
//   {"op": "create"|"set"|"get"|"action", "sopClass": "...",
//    "sopInstance": "...", "elements": {...},
//    "attributes": ["PerformedProcedureStepStatus"] (keywords),
//    "actionType": 1}
const fs = require('fs');
const dcmjsDimse = require('dcmjs-dimse');
const { Client, Dataset } = dcmjsDimse;
const { NCreateRequest, NSetRequest, NGetRequest, NActionRequest } = dcmjsDimse.requests;

const [host, port, calling, called, file] = process.argv.slice(2);
const operations = JSON.parse(fs.readFileSync(file, 'utf8'));
const client = new Client();
operations.forEach((o, index) => {
  let request;
  if (o.op === 'create') request = new NCreateRequest(o.sopClass, o.sopInstance || '');
  else if (o.op === 'set') request = new NSetRequest(o.sopClass, o.sopInstance);
  else if (o.op === 'get') request = new NGetRequest(o.sopClass, o.sopInstance, o.attributes || []);
  else request = new NActionRequest(o.sopClass, o.sopInstance, o.actionType);
  if (o.elements) request.setDataset(new Dataset(o.elements));
  request.on('response', (response) => {
    const dataset = response.getDataset();
    process.stdout.write(
      `RESULT ${index} ${response.getStatus().toString(16).toUpperCase().padStart(4, '0')} ` +
        `${response.getAffectedSopInstanceUid() || '-'} ${JSON.stringify(dataset ? dataset.getElements() : null)}\n`
    );
  });
  client.addRequest(request);
});
client.on('networkError', (e) => process.stdout.write('NETWORKERROR ' + e + '\n'));
client.on('associationRejected', (r) => process.stdout.write('REJECTED ' + JSON.stringify(r) + '\n'));
client.on('closed', () => process.stdout.write('CLOSED\n'));
client.send(host, parseInt(port, 10), calling, called);
