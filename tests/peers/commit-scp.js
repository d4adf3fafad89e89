// A storage-commitment SCU's receiving side: accepts associations on the
// port given as the first argument and prints every N-EVENT-REPORT it gets
// as one line "REPORT <json>" (event type and data set elements).
const dcmjsDimse = require('dcmjs-dimse');
const { serve } = require('./dimse-scp');
const { Scp } = dcmjsDimse;
const { NEventReportResponse } = dcmjsDimse.responses;
const { Status, PresentationContextResult, SopClass } = dcmjsDimse.constants;

class CommitScp extends Scp {
  associationRequested(association) {
    this.association = association;
    association.getPresentationContexts().forEach((c) => {
      const context = association.getPresentationContext(c.id);
      if (context.getAbstractSyntaxUid() === SopClass.StorageCommitmentPushModel) {
        context.setResult(PresentationContextResult.Accept, context.getTransferSyntaxUids()[0]);
      } else {
        context.setResult(PresentationContextResult.RejectAbstractSyntaxNotSupported);
      }
    });
    this.sendAssociationAccept();
  }

  nEventReportRequest(request, callback) {
    const report = {
      callingAeTitle: this.association ? this.association.getCallingAeTitle() : '',
      eventType: request.getEventTypeId(),
      elements: request.getDataset() ? request.getDataset().getElements() : {},
    };
    process.stdout.write('REPORT ' + JSON.stringify(report) + '\n');
    const response = NEventReportResponse.fromRequest(request);
    response.setStatus(Status.Success);
    callback(response);
  }

  associationReleaseRequested() {
    this.sendAssociationReleaseResponse();
  }
}

serve(CommitScp, process.argv[2]);
