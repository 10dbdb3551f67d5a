// Validates OpenAPI documents (JSON or YAML files named after the web directory) as OpenAPI 3.0
// with the validator the web build installs; prints each failure, exits 1 when any fails.
import { pathToFileURL } from "node:url";

const [webDir, ...files] = process.argv.slice(2);
const { Validator } = await import(
  pathToFileURL(webDir + "/node_modules/@seriousme/openapi-schema-validator/index.js").href);
let failed = false;
for (const file of files) {
  const validator = new Validator();
  // A text names a file to read (JSON or YAML).
  const result = await validator.validate(file);
  if (!result.valid || validator.version !== "3.0") {
    failed = true;
    console.log(file + ": version " + validator.version + ": " + JSON.stringify(result.errors).slice(0, 4000));
  }
}
process.exit(failed ? 1 : 0);
