// A routing receiver that asks for no more than storage and storage
// commitment: accepts associations on the port given as the first
// argument, takes every C-STORE (printing "STORED <SOP instance UID>") and
// answers each N-ACTION with success, then reports the result on a new
// association to the archive at host and port (second and third arguments)
// as its own AE title (fourth) to the archive's (fifth). The sixth argument
// chooses the result: "commit" (every item committed, event type 1),
// "fail-one" (the first item failed, event type 2) or "silent" (no report).
// Prints "ACTION <transaction UID> <item count>" and "REPORTED <status>".
const dcmjsDimse = require('dcmjs-dimse');
const { acceptAllContexts, serve } = require('./dimse-scp');
const { Scp, Client, Dataset } = dcmjsDimse;
const { CStoreResponse, NActionResponse } = dcmjsDimse.responses;
const { NEventReportRequest } = dcmjsDimse.requests;
const { Status, SopClass } = dcmjsDimse.constants;

const [port, archiveHost, archivePort, ownAe, archiveAe, mode] = process.argv.slice(2);
const wellKnownInstance = '1.2.840.10008.1.20.1.1';

function report(transactionUid, items) {
  if (mode === 'silent') return;
  const elements = { TransactionUID: transactionUid };
  let eventType = 1;
  if (mode === 'fail-one' && items.length > 0) {
    eventType = 2;
    elements.FailedSOPSequence = [Object.assign({}, items[0], { FailureReason: 0x0110 })];
    elements.ReferencedSOPSequence = items.slice(1);
  } else {
    elements.ReferencedSOPSequence = items;
  }
  const request = new NEventReportRequest(SopClass.StorageCommitmentPushModel, wellKnownInstance, eventType);
  request.setDataset(new Dataset(elements));
  request.on('response', (response) => {
    process.stdout.write(`REPORTED ${response.getStatus().toString(16).toUpperCase().padStart(4, '0')}\n`);
  });
  const client = new Client();
  client.addRequest(request);
  client.on('networkError', (e) => process.stdout.write('NETWORKERROR ' + e + '\n'));
  client.on('associationRejected', (r) => process.stdout.write('REJECTED ' + JSON.stringify(r) + '\n'));
  client.send(archiveHost, parseInt(archivePort, 10), ownAe, archiveAe);
}

class RouteCommitScp extends Scp {
  associationRequested(association) {
    this.association = association;
    acceptAllContexts(association);
    this.sendAssociationAccept();
  }

  cStoreRequest(request, callback) {
    process.stdout.write(`STORED ${request.getAffectedSopInstanceUid()}\n`);
    const response = CStoreResponse.fromRequest(request);
    response.setStatus(Status.Success);
    callback(response);
  }

  nActionRequest(request, callback) {
    const elements = request.getDataset() ? request.getDataset().getElements() : {};
    const items = (elements.ReferencedSOPSequence || []).map((item) => ({
      ReferencedSOPClassUID: item.ReferencedSOPClassUID,
      ReferencedSOPInstanceUID: item.ReferencedSOPInstanceUID,
    }));
    process.stdout.write(`ACTION ${elements.TransactionUID} ${items.length}\n`);
    const response = NActionResponse.fromRequest(request);
    response.setStatus(Status.Success);
    callback(response);
    setTimeout(() => report(elements.TransactionUID, items), 200);
  }

  associationReleaseRequested() {
    this.sendAssociationReleaseResponse();
  }
}

serve(RouteCommitScp, port);
