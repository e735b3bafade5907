import vectors from "../../tests/redaction-vectors.json";
import { redactSecrets } from "./redact";

interface Vector {
  name: string;
  input: string;
  expected?: string;
  web?: string;
  native?: string;
}

const cases = (vectors.cases as Vector[]).map((vector) => [vector.name, vector.input, vector.web ?? vector.expected] as const);

test.each(cases)("%s", (_name, input, expected) => {
  expect(expected).toBeDefined();
  expect(redactSecrets(input)).toBe(expected);
});
