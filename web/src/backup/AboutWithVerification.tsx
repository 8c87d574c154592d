import { Placeholder } from '../screens/Placeholder';
import { VerificationCard } from './VerificationCard';

// Stands in for the About screen until it is built; the verification card belongs on it.
export function AboutWithVerification() {
  return (
    <>
      <Placeholder title="About" />
      <VerificationCard />
    </>
  );
}
