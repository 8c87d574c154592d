import { describe, expect, test } from 'vitest';
import { cleanPickedPath, folderKey } from './paths';

describe('cleanPickedPath', () => {
  test.each([
    { name: 'Windows folder', picked: 'C:\\Photos', want: 'C:/Photos' },
    { name: 'bare drive', picked: 'D:', want: 'D:/' },
    { name: 'drive root with slash', picked: 'D:/', want: 'D:/' },
    { name: 'drive root with backslash', picked: 'e:\\', want: 'e:/' },
    { name: 'quoted with spaces', picked: '  "C:\\My Photos\\2024"  ', want: 'C:/My Photos/2024' },
    { name: 'quoted bare drive', picked: '"D:"', want: 'D:/' },
    { name: 'POSIX path unchanged', picked: '/home/ann/Pictures', want: '/home/ann/Pictures' },
    { name: 'inner quote kept', picked: '/a/"b"/c', want: '/a/"b"/c' },
    { name: 'UNC share', picked: '\\\\nas\\photos', want: '//nas/photos' },
    { name: 'drive with a folder is not a bare drive', picked: 'D:/x', want: 'D:/x' },
  ])('$name', ({ picked, want }) => {
    expect(cleanPickedPath(picked)).toBe(want);
  });
});

test.each([
  { entry: { path: '/a', recursive: true }, want: '/a::1' },
  { entry: { path: '/a', recursive: false }, want: '/a::0' },
])('folderKey $want', ({ entry, want }) => {
  expect(folderKey(entry)).toBe(want);
});
