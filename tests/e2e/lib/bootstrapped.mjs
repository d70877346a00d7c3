// The npm packages that scripts/bootstrap installs into tests/e2e/node_modules
// (package.json): when one is missing, a suite says so and what to run instead
// of failing on a bare "module not found".
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);

function missing(name) {
  return new Error(`the npm package ${name} is not in tests/e2e/node_modules: run scripts/bootstrap`);
}

// The package's module namespace, as `import` gives it.
export async function importBootstrapped(name) {
  try {
    return await import(name);
  } catch (e) {
    if (e.code === 'ERR_MODULE_NOT_FOUND' && e.message.includes(`'${name}'`)) throw missing(name);
    throw e;
  }
}

// The path of a file inside a package, as require.resolve gives it.
export function resolveBootstrapped(file) {
  try {
    return require.resolve(file);
  } catch (e) {
    if (e.code === 'MODULE_NOT_FOUND') throw missing(file.split('/')[0]);
    throw e;
  }
}
