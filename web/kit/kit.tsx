// Small presentational pieces every screen builds from, so that dialogs,
// headings, form rows, switches, errors and links look and behave alike.

import "./kit.css";
import * as Dialog from "@radix-ui/react-dialog";
import { ArrowUpRight, CircleAlert, X } from "lucide-react";
import { cloneElement, isValidElement, useId, useLayoutEffect, useRef, type ReactElement, type ReactNode } from "react";
import { openExternal } from "../core/bridge";
import { errorText } from "../core/errors";
import type { AppStoreApi } from "../core/store";
import { useAppStore } from "./useApp";

function insideToast(target: EventTarget | null): boolean {
  return target instanceof Element && target.closest(".toast") !== null;
}

export interface ModalProps {
  open: boolean;
  onClose: () => void;
  title?: ReactNode;
  description?: ReactNode;
  wide?: boolean;
  children?: ReactNode;
}

export function Modal({ open, onClose, title, description, wide = false, children }: ModalProps) {
  // Dialogs open from the store (a button, a shortcut, a palette entry), not
  // from a dialog trigger, so nothing would take focus back on close and it
  // would be left on the body. The control that had it at opening gets it
  // back; this runs before the dialog moves focus inside.
  const opener = useRef<HTMLElement | null>(null);
  useLayoutEffect(() => {
    if (!open) return;
    const active = document.activeElement;
    opener.current = active instanceof HTMLElement && active !== document.body ? active : null;
  }, [open]);

  return (
    <Dialog.Root
      open={open}
      onOpenChange={(next) => {
        if (!next) onClose();
      }}
    >
      <Dialog.Portal>
        <Dialog.Overlay className="modal-overlay" />
        <Dialog.Content
          className={wide ? "modal wide" : "modal"}
          {...(description ? {} : { "aria-describedby": undefined })}
          onInteractOutside={(event) => {
            // The toasts stay usable while a dialog is open: pressing one is
            // not a press outside the dialog.
            const original = (event.detail as { originalEvent?: Event } | undefined)?.originalEvent;
            if (insideToast(original?.target ?? event.target)) event.preventDefault();
          }}
          onCloseAutoFocus={(event) => {
            event.preventDefault();
            const target = opener.current;
            opener.current = null;
            // Focus that something else took meanwhile (the page a palette
            // entry opened) stays where it is.
            const unclaimed = document.activeElement === null || document.activeElement === document.body;
            if (target?.isConnected && unclaimed) target.focus();
          }}
        >
          <div className="modal-heading">
            <Dialog.Title>{title}</Dialog.Title>
            <Dialog.Close asChild>
              <button type="button" className="icon-button" aria-label="Close dialog">
                <X size={16} />
              </button>
            </Dialog.Close>
          </div>
          {description ? <Dialog.Description className="modal-description">{description}</Dialog.Description> : null}
          {children}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

export interface ConfirmDialogProps {
  open: boolean;
  title?: ReactNode;
  description?: ReactNode;
  confirmLabel?: ReactNode;
  onConfirm?: () => void;
  onCancel: () => void;
}

export function ConfirmDialog({ open, title, description, confirmLabel, onConfirm, onCancel }: ConfirmDialogProps) {
  return (
    <Modal open={open} onClose={onCancel} title={title} description={description}>
      <div className="button-row">
        <button type="button" className="secondary-button" onClick={onCancel}>
          Cancel
        </button>
        <button type="button" className="primary-button" onClick={onConfirm}>
          {confirmLabel}
        </button>
      </div>
    </Modal>
  );
}

export interface EmptyStateProps {
  icon?: ReactNode;
  title?: ReactNode;
  children?: ReactNode;
  action?: ReactNode;
}

export function EmptyState({ icon, title, children, action }: EmptyStateProps) {
  return (
    <div className="empty-state">
      {icon ? <span className="empty-icon">{icon}</span> : null}
      <h2>{title}</h2>
      <div className="muted">{children}</div>
      {action}
    </div>
  );
}

/** Runs `openExternal` and shows a refusal or failure as the error toast. */
export function openLink(href: string, store: AppStoreApi): void {
  openExternal(href).catch((error: unknown) => store.getState().report(error));
}

export function ExternalLink({ href, children }: { href: string; children?: ReactNode }) {
  const store = useAppStore();
  return (
    <button type="button" className="text-link" onClick={() => openLink(href, store)}>
      {children}
      <ArrowUpRight size={14} />
    </button>
  );
}

export interface FieldProps {
  label?: ReactNode;
  children?: ReactNode;
  hint?: ReactNode;
}

export function Field({ label, children, hint }: FieldProps) {
  const labelId = useId();
  const hintId = useId();
  // The control is named by the label text alone (not by its own value or
  // the hint), and described by the hint.
  const control =
    isValidElement(children) && typeof children.type === "string"
      ? cloneElement(children as ReactElement<Record<string, unknown>>, {
          "aria-labelledby": labelId,
          ...(hint ? { "aria-describedby": hintId } : {}),
        })
      : children;
  return (
    <label className="field">
      <span id={labelId}>{label}</span>
      {control}
      {hint ? <small id={hintId}>{hint}</small> : null}
    </label>
  );
}

export interface SettingToggleProps {
  checked: boolean;
  onChange: (checked: boolean) => void;
  label: string;
  description?: ReactNode;
  disabled?: boolean;
}

export function SettingToggle({ checked, onChange, label, description, disabled = false }: SettingToggleProps) {
  return (
    <div className="setting-row">
      <div>
        <span>{label}</span>
        {description ? <p>{description}</p> : null}
      </div>
      <button
        type="button"
        role="switch"
        aria-label={label}
        aria-checked={checked}
        disabled={disabled}
        className={checked ? "switch checked" : "switch"}
        onClick={() => onChange(!checked)}
      >
        <span />
      </button>
    </div>
  );
}

export function InlineError({ error }: { error?: unknown }) {
  if (error === undefined || error === null || error === "") return null;
  return (
    <div className="inline-error" role="alert">
      <CircleAlert size={14} />
      <span>{errorText(error)}</span>
    </div>
  );
}

export interface PageTitleProps {
  eyebrow?: ReactNode;
  title?: ReactNode;
  description?: ReactNode;
  action?: ReactNode;
}

export function PageTitle({ eyebrow, title, description, action }: PageTitleProps) {
  return (
    <div className="page-title">
      <div>
        {eyebrow ? <div className="eyebrow">{eyebrow}</div> : null}
        <h1>{title}</h1>
        <p>{description}</p>
      </div>
      {action}
    </div>
  );
}

const timeFormat = new Intl.DateTimeFormat(undefined, { month: "short", day: "numeric", hour: "numeric", minute: "2-digit" });

export function formatTime(time: number | Date): string {
  return timeFormat.format(time);
}

export function BrandMark({ size = 25 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 48 48" fill="none" aria-hidden="true">
      <path d="m16 12-12 12 12 12M32 12l12 12-12 12M28 8 20 40" stroke="currentColor" strokeWidth={3} />
    </svg>
  );
}
