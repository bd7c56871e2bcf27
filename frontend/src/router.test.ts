import { describe, expect, it } from 'vitest';
import { hashPath, resolveRoute } from './router';

describe('resolveRoute', () => {
  it.each([
    ['/login', 'logged_out', '/login'],
    ['/login', 'logging_in', '/login'],
    ['/login', 'logged_in', '/dashboard'],
    ['/login', 'auth_required', '/login'],
    ['/dashboard', 'logged_out', '/login'],
    ['/dashboard', 'logging_in', '/login'],
    ['/dashboard', 'logged_in', '/dashboard'],
    ['/dashboard', 'auth_required', '/dashboard'],
    ['', 'logged_in', '/dashboard'],
    ['/settings', 'logged_in', '/dashboard'],
    ['/settings', 'logged_out', '/login'],
    ['/updating', 'auth_required', '/dashboard'],
  ])('%s while %s → %s', (path, state, expected) => {
    expect(resolveRoute(path, state)).toBe(expected);
  });
});

describe('hashPath', () => {
  it.each([
    ['#/login', '/login'],
    ['#/dashboard', '/dashboard'],
    ['', ''],
  ])('%s → %s', (hash, path) => {
    expect(hashPath(hash)).toBe(path);
  });
});
