// A print SCP with chosen answers: accepts associations on the port given as
// the first argument, accepts every presentation context, writes each
// request's data set as a Part 10 file into the folder given as the second
// argument and answers the print management requests. Further arguments:
//   <kind>=<status>   answer requests of that kind with the status (four
//                     hexadecimal digits, e.g. action=C602); kinds: get,
//                     session, box, set, action, delete (session and box
//                     are the N-CREATEs of the film session and film box)
//   noimagebox        the film box response names no image box
//   tls=<key>,<cert>  serve over TLS with these PEM files
// Prints "ASSOCIATION <calling AE> <called AE> <identity type> <primary>
// <secondary>" per association and "REQUEST <n> <kind> <SOP class> <SOP
// instance> <file>" per request, n counting from 0.
const fs = require('fs');
const path = require('path');
const dcmjsDimse = require('dcmjs-dimse');
const { acceptAllContexts, associationLine, serve } = require('./dimse-scp');
const { Scp, Dataset } = dcmjsDimse;
const { NGetResponse, NCreateResponse, NSetResponse, NActionResponse, NDeleteResponse } =
  dcmjsDimse.responses;

const FILM_BOX = '1.2.840.10008.5.1.1.2';
const IMAGE_BOX = '1.2.840.10008.5.1.1.4';

const [port, folder, ...options] = process.argv.slice(2);
const statuses = {};
let noImageBox = false;
let tls = null;
options.forEach((option) => {
  if (option === 'noimagebox') {
    noImageBox = true;
  } else if (option.startsWith('tls=')) {
    const [key, cert] = option.substring(4).split(',');
    tls = { key: fs.readFileSync(key), cert: fs.readFileSync(cert) };
  } else {
    const [kind, status] = option.split('=');
    statuses[kind] = parseInt(status, 16);
  }
});
const statusOf = (kind) => (kind in statuses ? statuses[kind] : 0);

let count = 0;
let uidCounter = 0;
const newUid = () => `1.2.826.0.1.3680043.10.543.${process.pid}.${++uidCounter}`;

class PrintScp extends Scp {
  associationRequested(association) {
    process.stdout.write(associationLine(association));
    acceptAllContexts(association);
    this.sendAssociationAccept();
  }

  record(kind, sopClass, sopInstance, dataset) {
    const n = count++;
    let file = '-';
    if (dataset) {
      file = path.join(folder, `${n}.dcm`);
      dataset.toFile(file);
    }
    process.stdout.write(`REQUEST ${n} ${kind} ${sopClass} ${sopInstance || '-'} ${file}\n`);
  }

  nGetRequest(request, callback) {
    this.record('get', request.getRequestedSopClassUid(), request.getRequestedSopInstanceUid(), null);
    const response = NGetResponse.fromRequest(request);
    response.setStatus(statusOf('get'));
    response.setDataset(new Dataset({ PrinterStatus: 'NORMAL', PrinterStatusInfo: 'NORMAL' }));
    callback(response);
  }

  nCreateRequest(request, callback) {
    const sopClass = request.getAffectedSopClassUid();
    const kind = sopClass === FILM_BOX ? 'box' : 'session';
    this.record(kind, sopClass, request.getAffectedSopInstanceUid(), request.getDataset());
    const response = NCreateResponse.fromRequest(request);
    const status = statusOf(kind);
    response.setStatus(status);
    // Success and the warnings (0001, 0107, 0116, Bxxx) create the object.
    const created =
      status === 0 || status === 0x0001 || status === 0x0107 || status === 0x0116 || (status & 0xf000) === 0xb000;
    if (created) {
      response.setAffectedSopInstanceUid(newUid());
      if (kind === 'box' && !noImageBox) {
        response.setDataset(
          new Dataset({
            ReferencedImageBoxSequence: [
              { ReferencedSOPClassUID: IMAGE_BOX, ReferencedSOPInstanceUID: newUid() },
            ],
          })
        );
      }
    }
    callback(response);
  }

  nSetRequest(request, callback) {
    this.record('set', request.getRequestedSopClassUid(), request.getRequestedSopInstanceUid(), request.getDataset());
    const response = NSetResponse.fromRequest(request);
    response.setStatus(statusOf('set'));
    callback(response);
  }

  nActionRequest(request, callback) {
    this.record('action', request.getRequestedSopClassUid(), request.getRequestedSopInstanceUid(), null);
    const response = NActionResponse.fromRequest(request);
    response.setStatus(statusOf('action'));
    callback(response);
  }

  nDeleteRequest(request, callback) {
    this.record('delete', request.getRequestedSopClassUid(), request.getRequestedSopInstanceUid(), null);
    const response = NDeleteResponse.fromRequest(request);
    response.setStatus(statusOf('delete'));
    callback(response);
  }

  associationReleaseRequested() {
    this.sendAssociationReleaseResponse();
  }
}

serve(PrintScp, port, tls ? { securityOptions: tls } : {});
