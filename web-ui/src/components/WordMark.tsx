// Product word mark: "QUOR" light italic, "VELIN" bold in the primary colour.
export function WordMark({ className = "" }: { className?: string }) {
  return (
    <span lang="en" data-i18n-skip="" className={`text-lg uppercase italic tracking-wide ${className}`}>
      <span className="font-light">Quor</span>
      <span className="font-bold text-primary">velin</span>
    </span>
  );
}
