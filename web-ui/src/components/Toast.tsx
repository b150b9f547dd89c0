import { AnimatePresence, motion } from "framer-motion";
import { ShieldCheck } from "lucide-react";

export function Toast({ toast }: { toast: { text: string; serial: number } | null }) {
  return (
    <AnimatePresence>
      {toast && (
        <motion.div
          key="toast"
          id="global-toast-notifier"
          role="status"
          className="toast fixed bottom-20 left-1/2 z-[90] flex w-[90%] max-w-sm items-center gap-3 rounded-2xl border border-slate-600/60 bg-[#1e293b] px-4 py-3 text-sm text-white shadow-xl"
          initial={{ opacity: 0, y: 30, scale: 0.95, x: "-50%" }}
          animate={{ opacity: 1, y: 0, scale: 1, x: "-50%" }}
          exit={{ opacity: 0, y: 30, scale: 0.95, x: "-50%" }}
          transition={{ duration: 0.2 }}
        >
          <ShieldCheck className="h-5 w-5 shrink-0 text-emerald-400" />
          <span className="min-w-0 break-words">{toast.text}</span>
        </motion.div>
      )}
    </AnimatePresence>
  );
}
