// The command and event names that keelhaven.d.ts declares and those that
// API.md documents, and where the two disagree.
import ts from 'typescript';

const COMMANDS_INTERFACE = 'KeelhavenCommands';
const EVENTS_INTERFACE = 'KeelhavenEvents';

function memberNames(declaration) {
  return declaration.members.map((member) => {
    const name = member.name;
    if (name && (ts.isIdentifier(name) || ts.isStringLiteral(name))) return name.text;
    throw new Error(`${declaration.name.text} has a member without a plain name`);
  });
}

// { commands, events } declared by the interfaces of the declaration file.
export function declaredNames(source) {
  const file = ts.createSourceFile('keelhaven.d.ts', source, ts.ScriptTarget.Latest, true);
  const found = {};
  file.forEachChild((node) => {
    if (ts.isInterfaceDeclaration(node)) found[node.name.text] = memberNames(node);
  });
  for (const name of [COMMANDS_INTERFACE, EVENTS_INTERFACE]) {
    if (!found[name]) throw new Error(`keelhaven.d.ts declares no interface ${name}`);
  }
  return { commands: found[COMMANDS_INTERFACE], events: found[EVENTS_INTERFACE] };
}

function cells(line) {
  return line.trim().replace(/^\|/, '').replace(/\|$/, '').split('|').map((cell) => cell.trim());
}

// { commands, events } documented by API.md: the first column of every table
// headed "Command", and every event name written as code anywhere.
export function documentedNames(markdown) {
  const commands = [];
  const lines = markdown.split('\n');
  for (let i = 0; i < lines.length; i++) {
    if (!lines[i].trim().startsWith('|') || cells(lines[i])[0] !== 'Command') continue;
    for (i += 2; i < lines.length && lines[i].trim().startsWith('|'); i++) {
      const name = /^`([^`]+)`$/.exec(cells(lines[i])[0]);
      if (name) commands.push(name[1]);
    }
  }
  const events = [...markdown.matchAll(/`((?:whatsapp|imessage)-[a-z]+(?:-[a-z]+)*)`/g)]
    .map((match) => match[1]);
  return { commands: [...new Set(commands)], events: [...new Set(events)] };
}

// One line per name that only one side knows.
export function disagreements(declared, documented) {
  const lines = [];
  for (const kind of ['commands', 'events']) {
    const noun = kind.slice(0, -1);
    const inDoc = new Set(documented[kind]);
    const inTypes = new Set(declared[kind]);
    for (const name of inTypes) {
      if (!inDoc.has(name)) lines.push(`${noun} ${name} is declared in keelhaven.d.ts but not in API.md`);
    }
    for (const name of inDoc) {
      if (!inTypes.has(name)) lines.push(`${noun} ${name} is in API.md but not declared in keelhaven.d.ts`);
    }
  }
  return lines;
}
