// A storage receiver with a chosen answer: accepts associations on the port
// given as the first argument, answers every C-STORE with the status given
// as the second argument (four hexadecimal digits, e.g. "0111" for a
// duplicate SOP instance), each answer delayed by the third argument in
// milliseconds (0 when absent). Prints "ASSOCIATION <calling AE title>"
// for every association and "STORED <SOP instance UID>" for every request.
const dcmjsDimse = require('dcmjs-dimse');
const { acceptAllContexts, serve } = require('./dimse-scp');
const { Scp } = dcmjsDimse;
const { CStoreResponse } = dcmjsDimse.responses;

const [port, statusText, delayText] = process.argv.slice(2);
const status = parseInt(statusText || '0000', 16);
const delay = parseInt(delayText || '0', 10);

class StatusScp extends Scp {
  associationRequested(association) {
    process.stdout.write(`ASSOCIATION ${association.getCallingAeTitle()}\n`);
    acceptAllContexts(association);
    this.sendAssociationAccept();
  }

  cStoreRequest(request, callback) {
    process.stdout.write(`STORED ${request.getAffectedSopInstanceUid()}\n`);
    const response = CStoreResponse.fromRequest(request);
    response.setStatus(status);
    setTimeout(() => callback(response), delay);
  }

  associationReleaseRequested() {
    this.sendAssociationReleaseResponse();
  }
}

serve(StatusScp, port);
