// GitHub-flavoured Markdown from models, repositories and GitHub. Nothing in
// it can run script or navigate the view: raw HTML is shown as text, unsafe
// addresses are emptied by the renderer's filter, and every link goes
// through the opener to the user's browser.

import type { MouseEvent } from "react";
import ReactMarkdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import { openLink } from "./kit";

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

const components: Components = {
  a: ({ href, children, node: _node, ...rest }) => (
    <a
      {...rest}
      href={href}
      onClick={(event: MouseEvent<HTMLAnchorElement>) => {
        event.preventDefault();
        if (href) openLink(href);
      }}
    >
      {children}
    </a>
  ),
};

export function MarkdownText({ children }: { children?: string }) {
  return (
    <div className="markdown">
      <ReactMarkdown remarkPlugins={[remarkGfm, remarkLiteralHtml]} components={components}>
        {children ?? ""}
      </ReactMarkdown>
    </div>
  );
}
