// Sends one storage-commitment message and prints "RESULT <status>" (four
// hexadecimal digits) for its response. Arguments: host port calling-AE
// called-AE "action"|"report" transaction-UID event-type and a JSON list of
// [SOP class UID, SOP instance UID] pairs (committed instances of a report,
// or the instances a request asks about).
const dcmjsDimse = require('dcmjs-dimse');
const { Client, Dataset } = dcmjsDimse;
const { NActionRequest, NEventReportRequest } = dcmjsDimse.requests;
const { SopClass } = dcmjsDimse.constants;

const [host, port, calling, called, mode, transactionUid, eventType, refs] = process.argv.slice(2);
const references = JSON.parse(refs).map(([sopClass, sopInstance]) => ({
  ReferencedSOPClassUID: sopClass,
  ReferencedSOPInstanceUID: sopInstance,
}));
const wellKnownInstance = '1.2.840.10008.1.20.1.1';
const request =
  mode === 'action'
    ? new NActionRequest(SopClass.StorageCommitmentPushModel, wellKnownInstance, 1)
    : new NEventReportRequest(SopClass.StorageCommitmentPushModel, wellKnownInstance, parseInt(eventType, 10));
request.setDataset(new Dataset({ TransactionUID: transactionUid, ReferencedSOPSequence: references }));
request.on('response', (response) => {
  process.stdout.write(`RESULT ${response.getStatus().toString(16).toUpperCase().padStart(4, '0')}\n`);
});
const client = new Client();
client.addRequest(request);
client.on('networkError', (e) => process.stdout.write('NETWORKERROR ' + e + '\n'));
client.on('associationRejected', (r) => process.stdout.write('REJECTED ' + JSON.stringify(r) + '\n'));
client.send(host, parseInt(port, 10), calling, called);
