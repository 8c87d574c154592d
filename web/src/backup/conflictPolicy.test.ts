import { expect, test } from 'vitest';
import { policyFromAnswer } from './conflictPolicy';

test.each([
  { policy: 'overwrite', want: 'overwrite' },
  { policy: 'SKIP', want: 'skip' },
  { policy: 'Unique', want: 'unique' },
  { policy: ' skip ', want: 'unique' },
  { policy: 'rename', want: 'unique' },
  { policy: '', want: 'unique' },
  { policy: null, want: 'unique' },
  { policy: 42, want: 'unique' },
])('policy $policy reads as $want', ({ policy, want }) => {
  expect(policyFromAnswer(policy)).toBe(want);
});
