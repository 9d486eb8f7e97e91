// The commands of standard input, one compact JSON object per line:
//
//   {"type":"settings","url":…,"key":…,"userId":…,"accessToken":… or null}
//   {"message":…,"to":…,"type":"send"}
//
// parseCommand answers {settings}, {send: {message, to}}, {blank: true} or
// {error, to?}.

export function parseCommand(line) {
  if (line.trim() === '') return { blank: true };
  let command;
  try {
    command = JSON.parse(line);
  } catch {
    return { error: 'Invalid command: not a JSON object' };
  }
  if (!command || typeof command !== 'object' || Array.isArray(command)) {
    return { error: 'Invalid command: not a JSON object' };
  }
  if (command.type === 'settings') {
    const texts = ['url', 'key', 'userId'];
    if (texts.some((k) => command[k] !== undefined && typeof command[k] !== 'string')) {
      return { error: 'Invalid command: "url", "key" and "userId" of the settings must be strings' };
    }
    const token = command.accessToken;
    if (token !== undefined && token !== null && typeof token !== 'string') {
      return { error: 'Invalid command: "accessToken" of the settings must be a string or null' };
    }
    return {
      settings: {
        url: command.url ?? '',
        key: command.key ?? '',
        userId: command.userId ?? '',
        accessToken: token || null,
      },
    };
  }
  if (command.type !== 'send') {
    return { error: 'Invalid command: unknown type' };
  }
  if (typeof command.message !== 'string' || command.message === '') {
    return { error: 'Invalid command: "message" must be a non-empty string' };
  }
  return { send: { message: command.message, to: command.to } };
}
