// What the scripted SCPs share: accepting presentation contexts, the line
// they print per association, and serving until SIGTERM.
const dcmjsDimse = require('dcmjs-dimse');
const { Server } = dcmjsDimse;
const { PresentationContextResult } = dcmjsDimse.constants;

// Accepts every proposed presentation context in its first transfer syntax.
function acceptAllContexts(association) {
  association.getPresentationContexts().forEach((c) => {
    const context = association.getPresentationContext(c.id);
    context.setResult(PresentationContextResult.Accept, context.getTransferSyntaxUids()[0]);
  });
}

// "ASSOCIATION <calling AE> <called AE> <identity type> <primary>
// <secondary>", the identity fields "-" where absent.
function associationLine(association) {
  return (
    `ASSOCIATION ${association.getCallingAeTitle()} ${association.getCalledAeTitle()} ` +
    `${association.getNegotiateUserIdentity() ? association.getUserIdentityType() : 0} ` +
    `${association.getUserIdentityPrimaryField() || '-'} ${association.getUserIdentitySecondaryField() || '-'}\n`
  );
}

// Serves the Scp subclass on `port` with the server options `options`,
// prints "LISTENING" and stops on SIGTERM.
function serve(ScpClass, port, options = {}) {
  const server = new Server(ScpClass);
  server.on('networkError', (e) => process.stderr.write('network error ' + e + '\n'));
  server.listen(parseInt(port, 10), options);
  process.stdout.write('LISTENING\n');
  process.on('SIGTERM', () => {
    server.close();
    process.exit(0);
  });
}

module.exports = { acceptAllContexts, associationLine, serve };
