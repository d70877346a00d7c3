// platforms: windows
// The shipped Windows executable: a GUI-subsystem program (no console window),
// linked statically so it needs only Windows' own DLLs, carrying its version
// resource and manifest.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { AGENT_BIN } from './lib/agent.mjs';
import { AGENT_VERSION } from './lib/version.mjs';

const dump = () => execFileSync('x86_64-w64-mingw32-objdump', ['-p', AGENT_BIN], { encoding: 'utf8', maxBuffer: 64 << 20 });

test('is a 64-bit GUI-subsystem program', () => {
  const out = dump();
  assert.match(out, /file format pei-x86-64/);
  assert.match(out, /Subsystem\s+00000002\s+\(Windows GUI\)/);
});

test('imports only DLLs that ship with Windows', () => {
  const dlls = [...dump().matchAll(/DLL Name: (\S+)/g)].map((m) => m[1].toLowerCase());
  const windowsOwn = new Set(['kernel32.dll', 'advapi32.dll', 'msvcrt.dll', 'ws2_32.dll', 'mswsock.dll',
    'winhttp.dll', 'bcrypt.dll', 'shell32.dll', 'user32.dll', 'crypt32.dll', 'ole32.dll', 'shlwapi.dll',
    'iphlpapi.dll', 'wintrust.dll']);
  assert.ok(dlls.length > 0);
  for (const d of dlls) assert.ok(windowsOwn.has(d) || d.startsWith('api-ms-win-'), `unexpected DLL ${d}`);
});

test(`carries the product name, version ${AGENT_VERSION} and an asInvoker manifest`, () => {
  const bytes = fs.readFileSync(AGENT_BIN);
  const utf16 = (s) => Buffer.from(s, 'utf16le');
  assert.ok(bytes.includes(utf16('ProductName')) && bytes.includes(utf16('Lumivane Encoder')));
  assert.ok(bytes.includes(utf16(AGENT_VERSION)));
  const text = bytes.toString('latin1');
  assert.ok(text.includes(`name="Lumivane.Encoder" version="${AGENT_VERSION}.0"`), 'the manifest carries the version');
  assert.match(text, /requestedExecutionLevel level="asInvoker"/);
  assert.match(text, /<activeCodePage[^>]*>UTF-8<\/activeCodePage>/);
});
