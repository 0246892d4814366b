// Reads an OpenRPC document on standard input and checks it with
// @open-rpc/schema-utils-js: against the OpenRPC meta-schema, with every reference
// under components resolved. Prints "valid" and exits 0, or prints the errors and exits 1.
'use strict';
const { validateOpenRPCDocument, dereferenceDocument } = require('@open-rpc/schema-utils-js');

let text = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => { text += chunk; });
process.stdin.on('end', async () => {
  const document = JSON.parse(text);
  const valid = validateOpenRPCDocument(document);
  if (valid !== true) {
    console.log(valid.message || String(valid));
    process.exit(1);
  }
  try {
    await dereferenceDocument(document);
  } catch (error) {
    console.log('a reference does not resolve: ' + (error.message || String(error)));
    process.exit(1);
  }
  console.log('valid');
});
