import { useEffect, useState } from 'react';
import { createRoot } from 'react-dom/client';
import { runBoot } from './boot';
import { Frame } from './frame/Frame';

function Root() {
  const [fatal, setFatal] = useState<string | null>(null);
  useEffect(() => {
    let tornDown = false;
    runBoot({ tornDown: () => tornDown, onFatal: setFatal });
    return () => {
      tornDown = true;
    };
  }, []);
  if (fatal !== null) return <>{fatal}</>;
  return <Frame />;
}

createRoot(document.getElementById('root')!).render(<Root />);
