import { AnimatePresence, motion, useIsPresent } from "framer-motion";
import { CircleAlert, ShieldCheck } from "lucide-react";

type ToastState = { text: string; serial: number; failed?: boolean };

export function Toast({ toast }: { toast: ToastState | null }) {
  return <AnimatePresence>{toast && <ToastCard key="toast" toast={toast} />}</AnimatePresence>;
}

// A toast on its way out says so, so what is still meant to be read can be told apart.
function ToastCard({ toast }: { toast: ToastState }) {
  const present = useIsPresent();
  return (
    <motion.div
      id="global-toast-notifier"
      role="status"
      className="toast fixed bottom-20 left-1/2 z-[90] flex w-[90%] max-w-sm items-center gap-3 rounded-2xl border border-slate-600/60 bg-[#1e293b] px-4 py-3 text-sm text-white shadow-xl"
      initial={{ opacity: 0, y: 30, scale: 0.95, x: "-50%" }}
      animate={{ opacity: 1, y: 0, scale: 1, x: "-50%" }}
      exit={{ opacity: 0, y: 30, scale: 0.95, x: "-50%" }}
      transition={{ duration: 0.2 }}
      data-tone={toast.failed ? "failure" : "success"}
      data-leaving={present ? undefined : ""}
    >
      {toast.failed ? (
        <CircleAlert className="h-5 w-5 shrink-0 text-rose-400" />
      ) : (
        <ShieldCheck className="h-5 w-5 shrink-0 text-emerald-400" />
      )}
      <span className="min-w-0 break-words">{toast.text}</span>
    </motion.div>
  );
}
