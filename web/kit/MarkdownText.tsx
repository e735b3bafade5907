// GitHub-flavoured Markdown from models, repositories and GitHub. Nothing in
// it can run script or navigate the view: raw HTML is shown as text, unsafe
// addresses are emptied by the renderer's filter, and every link goes
// through the opener to the user's browser.

import type { ComponentProps, MouseEvent } from "react";
import ReactMarkdown, { type Components, type ExtraProps } from "react-markdown";
import remarkGfm from "remark-gfm";
import { openLink } from "./kit";
import { useAppStore } from "./useApp";

interface MdNode {
  type: string;
  value?: string;
  children?: MdNode[];
}

/** Turns raw HTML nodes into plain text nodes, so the tags show literally. */
function remarkLiteralHtml() {
  const visit = (node: MdNode) => {
    if (node.type === "html") node.type = "text";
    node.children?.forEach(visit);
  };
  return (tree: MdNode) => visit(tree);
}

function MarkdownLink({ href, children, node: _node, ...rest }: ComponentProps<"a"> & ExtraProps) {
  const store = useAppStore();
  return (
    <a
      {...rest}
      href={href}
      onClick={(event: MouseEvent<HTMLAnchorElement>) => {
        event.preventDefault();
        if (href) openLink(href, store);
      }}
    >
      {children}
    </a>
  );
}

const components: Components = { a: MarkdownLink };

export function MarkdownText({ children }: { children?: string }) {
  return (
    <div className="markdown">
      <ReactMarkdown remarkPlugins={[remarkGfm, remarkLiteralHtml]} components={components}>
        {children ?? ""}
      </ReactMarkdown>
    </div>
  );
}
