"""Checks JSON documents against a schema of the repository's docs.

usage: validate_json.py SCHEMA DEFINITION FILE...
DEFINITION names one of the schema's $defs ("status", "result"). Each FILE
holds one document, or one per line when its name ends in ".jsonl". Prints
every violation and exits 1 when there is one.
"""
import json
import sys

import jsonschema


def main(argv):
    schema_path, definition, files = argv[1], argv[2], argv[3:]
    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    resolver = jsonschema.RefResolver.from_schema(schema)
    target = {"$ref": "#/$defs/" + definition}
    validator = jsonschema.Draft202012Validator(target, resolver=resolver)
    bad = 0
    for path in files:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        docs = [line for line in text.splitlines() if line] if path.endswith(".jsonl") else [text]
        for n, doc in enumerate(docs, 1):
            for err in validator.iter_errors(json.loads(doc)):
                bad += 1
                print(f"{path}:{n}: {'/'.join(map(str, err.absolute_path))}: {err.message}")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
