// An SCP that rejects every association request permanently, as service
// user, with the reason given as the second argument (3: calling AE title
// not recognised, 7: called AE title not recognised). Port: first argument.
const dcmjsDimse = require('dcmjs-dimse');
const { serve } = require('./dimse-scp');
const { Scp } = dcmjsDimse;
const { RejectResult, RejectSource } = dcmjsDimse.constants;

const reason = parseInt(process.argv[3], 10);

class RejectScp extends Scp {
  associationRequested(association) {
    this.association = association;
    this.sendAssociationReject(RejectResult.Permanent, RejectSource.ServiceUser, reason);
  }
}

serve(RejectScp, process.argv[2]);
