;;; eglot_check.el --- run by eglot_test.sh after the recipe  -*- lexical-binding: t -*-
;; Opens FILE, starts eglot as M-x eglot would, asks for a hover at LINE:CHARACTER (zero-based),
;; notes the advertisements while the session is open, and writes both to KESTAL_TEST_OUT.
(require 'eglot)
(unless (fboundp 'typescript-mode)
  ;; Emacs 28 has no TypeScript mode; the recipe names this one.
  (define-derived-mode typescript-mode prog-mode "TypeScript"))

(defun kestal-check ()
  (find-file (getenv "KESTAL_TEST_FILE"))
  (typescript-mode)
  (apply #'eglot (eglot--guess-contact))
  ;; eglot may return before the server answered initialize: it waits for the first output only.
  (let ((deadline (+ (float-time) 60)))
    (while (and (not (eglot-current-server)) (< (float-time) deadline))
      (accept-process-output nil 0.1)))
  (let ((server (eglot-current-server)))
    (unless server (error "eglot did not connect"))
    (goto-char (point-min))
    (forward-line (string-to-number (getenv "KESTAL_TEST_LINE")))
    (forward-char (string-to-number (getenv "KESTAL_TEST_CHARACTER")))
    (let* ((hover (jsonrpc-request server :textDocument/hover
                                   (eglot--TextDocumentPositionParams)))
           (value (plist-get (plist-get hover :contents) :value))
           (names (mapcar #'file-name-nondirectory
                          (file-expand-wildcards
                           (concat (getenv "XDG_RUNTIME_DIR") "/kestal-relay/*.json")))))
      (with-temp-file (getenv "KESTAL_TEST_OUT")
        (insert (string-join names " ") "\n" (or value (format "%S" hover))))
      (ignore-errors (eglot-shutdown server))
      value)))

(kill-emacs (condition-case err (if (kestal-check) 0 1)
              (error (message "eglot check failed: %S" err)
                     ;; What the server said on stderr and the protocol log, to see why.
                     (dolist (buffer (buffer-list))
                       (when (string-match-p "EGLOT\\|stderr" (buffer-name buffer))
                         (message "--- %s\n%s" (buffer-name buffer)
                                  (with-current-buffer buffer (buffer-string)))))
                     1)))
