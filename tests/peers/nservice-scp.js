// A subscriber of the server's notifications: accepts associations on the
// port given as the first argument (TLS when a key and certificate file
// follow as third and fourth arguments), accepts every presentation
// context, answers N-CREATE and N-SET with success and writes each data
// set as a Part 10 file into the folder given as the second argument.
// Prints "ASSOCIATION <calling AE> <called AE> <identity type> <primary>
// <secondary>" per association and "REQUEST <n> <create|set> <SOP class>
// <SOP instance> <file>" per request, n counting from 0.
const fs = require('fs');
const path = require('path');
const dcmjsDimse = require('dcmjs-dimse');
const { acceptAllContexts, associationLine, serve } = require('./dimse-scp');
const { Scp } = dcmjsDimse;
const { NCreateResponse, NSetResponse } = dcmjsDimse.responses;
const { Status } = dcmjsDimse.constants;

const [port, folder, keyFile, certFile] = process.argv.slice(2);
let count = 0;

class NServiceScp extends Scp {
  associationRequested(association) {
    this.association = association;
    process.stdout.write(associationLine(association));
    acceptAllContexts(association);
    this.sendAssociationAccept();
  }

  record(kind, sopClass, sopInstance, dataset) {
    const n = count++;
    const file = path.join(folder, `${n}.dcm`);
    if (dataset) {
      dataset.toFile(file);
    }
    process.stdout.write(`REQUEST ${n} ${kind} ${sopClass} ${sopInstance} ${dataset ? file : '-'}\n`);
  }

  nCreateRequest(request, callback) {
    this.record('create', request.getAffectedSopClassUid(), request.getAffectedSopInstanceUid(), request.getDataset());
    const response = NCreateResponse.fromRequest(request);
    response.setStatus(Status.Success);
    callback(response);
  }

  nSetRequest(request, callback) {
    this.record('set', request.getRequestedSopClassUid(), request.getRequestedSopInstanceUid(), request.getDataset());
    const response = NSetResponse.fromRequest(request);
    response.setStatus(Status.Success);
    callback(response);
  }

  associationReleaseRequested() {
    this.sendAssociationReleaseResponse();
  }
}

const options = {};
if (keyFile && certFile) {
  options.securityOptions = { key: fs.readFileSync(keyFile), cert: fs.readFileSync(certFile) };
}
serve(NServiceScp, port, options);
