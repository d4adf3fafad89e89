// Sends one C-FIND, C-MOVE, C-GET or C-STORE on any SOP class and prints
// one line per response: "RESPONSE <status> <remaining> <completed>
// <failed> <warnings> <data set as JSON>" (counters "-" where the response
// has none). Arguments: host port calling-AE called-AE find|move|get|store
// sop-class-uid keys-as-JSON (the data set itself for a store)
// [move-destination]. A C-GET proposes no storage contexts, so the node
// cannot take its sub-operations.
const dcmjsDimse = require('dcmjs-dimse');
const { Client, Dataset } = dcmjsDimse;
const { CFindRequest, CMoveRequest, CGetRequest, CStoreRequest } = dcmjsDimse.requests;

const [host, port, calling, called, op, sopClass, keys, destination] = process.argv.slice(2);
let request;
if (op === 'find') {
  request = new CFindRequest();
} else if (op === 'move') {
  request = new CMoveRequest();
  request.getCommandDataset().setElement('MoveDestination', destination);
} else if (op === 'get') {
  request = new CGetRequest();
  request.setAddStorageSopClassesToAssociation(false);
} else {
  request = new CStoreRequest(new Dataset(JSON.parse(keys)));
}
request.setAffectedSopClassUid(sopClass);
if (op !== 'store') request.setDataset(new Dataset(JSON.parse(keys)));
const counter = (response, name) => (typeof response[name] === 'function' ? response[name]() : '-');
request.on('response', (response) => {
  const dataset = response.getDataset();
  process.stdout.write(
    `RESPONSE ${response.getStatus().toString(16).toUpperCase().padStart(4, '0')} ` +
      `${counter(response, 'getRemaining')} ${counter(response, 'getCompleted')} ` +
      `${counter(response, 'getFailures')} ${counter(response, 'getWarnings')} ` +
      `${JSON.stringify(dataset ? dataset.getElements() : null)}\n`
  );
});
const client = new Client();
client.addRequest(request);
client.on('networkError', (e) => process.stdout.write('NETWORKERROR ' + e + '\n'));
client.on('associationRejected', (r) => process.stdout.write('REJECTED ' + JSON.stringify(r) + '\n'));
client.on('closed', () => process.stdout.write('CLOSED\n'));
client.send(host, parseInt(port, 10), calling, called);
