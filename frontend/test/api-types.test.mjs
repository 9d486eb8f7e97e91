// The page API's declarations: a usage example type-checks with the
// TypeScript compiler, and the declarations name the same commands and events
// as API.md.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import ts from 'typescript';

import { declaredNames, disagreements, documentedNames } from './api-names.mjs';

const here = (path) => fileURLToPath(new URL(path, import.meta.url));

test('the usage example type-checks against keelhaven.d.ts', () => {
  const configPath = here('tsconfig.json');
  const { config, error } = ts.readConfigFile(configPath, ts.sys.readFile);
  assert.equal(error, undefined);
  const parsed = ts.parseJsonConfigFileContent(config, ts.sys, here('.'));
  const program = ts.createProgram(parsed.fileNames, parsed.options);
  const diagnostics = ts.getPreEmitDiagnostics(program).map((d) => {
    const where = d.file ? `${d.file.fileName}:${d.file.getLineAndCharacterOfPosition(d.start).line + 1}: ` : '';
    return where + ts.flattenDiagnosticMessageText(d.messageText, '\n');
  });
  assert.deepEqual(diagnostics, []);
});

test('keelhaven.d.ts and API.md name the same commands and events', async () => {
  const declared = declaredNames(await readFile(here('../keelhaven.d.ts'), 'utf8'));
  const documented = documentedNames(await readFile(here('../API.md'), 'utf8'));
  assert.deepEqual(disagreements(declared, documented), []);
  assert.ok(declared.commands.length >= 10 && declared.events.length >= 5);
});

test('a name on one side only is reported', () => {
  const types = `
    export interface KeelhavenCommands { run_sync: {}; 'configure_sync': {} }
    export interface KeelhavenEvents { 'whatsapp-qr': {}; 'imessage-new-message': {} }`;
  const doc = [
    '| Command | Arguments | Success value |',
    '|---|---|---|',
    '| `run_sync` | — | text |',
    '| `configure_sync` | `supabaseUrl` | text |',
    '',
    'Events: `whatsapp-qr` and `imessage-new-message`; members such as `chat_id` are not names.',
  ].join('\n');
  const cases = [
    { change: 'agreeing', types, doc, expected: [] },
    {
      change: 'an event renamed in the document',
      types,
      doc: doc.replace('`whatsapp-qr`', '`whatsapp-qr-code`'),
      expected: [
        'event whatsapp-qr is declared in keelhaven.d.ts but not in API.md',
        'event whatsapp-qr-code is in API.md but not declared in keelhaven.d.ts',
      ],
    },
    {
      change: 'a command row missing',
      types,
      doc: doc.replace('| `run_sync` | — | text |\n', ''),
      expected: ['command run_sync is declared in keelhaven.d.ts but not in API.md'],
    },
    {
      change: 'a command declared under another name',
      types: types.replace("'configure_sync'", 'configureSync'),
      doc,
      expected: [
        'command configureSync is declared in keelhaven.d.ts but not in API.md',
        'command configure_sync is in API.md but not declared in keelhaven.d.ts',
      ],
    },
  ];
  for (const { change, types: t, doc: d, expected } of cases) {
    assert.deepEqual(disagreements(declaredNames(t), documentedNames(d)), expected, change);
  }
});
