/** The action error above the network error, centred at the top; empty parts pass clicks through. */
export function BannerStack({ error, netError }: { error: string | null; netError: string | null }) {
  return (
    <div className="banner-stack" aria-live="polite">
      {error !== null && <div className="banner warn">{error}</div>}
      {netError !== null && <div className="banner warn net">{netError}</div>}
    </div>
  );
}

export function NoticeToast({ notice }: { notice: string | null }) {
  return (
    <div className="notice-slot" role="status">
      {notice !== null && <div className="banner notice">{notice}</div>}
    </div>
  );
}
